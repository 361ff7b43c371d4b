// SaveProperty on a full file store: the old value file stays whole and the
// mark log says the value was not saved.
#include <gtest/gtest.h>

#include <string>

#include "CPLN_FuncKinds.h"
#include "DocumentLoader.h"
#include "FullDisk.h"
#include "MarkFileWriter.h"
#include "TempRoot.h"

namespace {

TEST(ValueFileFullDiskTest, AValueThatCannotBeSavedLeavesTheOldFileAndIsReported)
{
    CTempRoot root;
    root.MakeDir("/filestore");
    CFullDisk disk;
    std::string why;
    // Where the small disk cannot be mounted, the test is skipped with the reason instead of
    // failing.
    if (!disk.Mount(root.HostPath("/filestore"), 1 << 20, &why))
        GTEST_SKIP() << why;
    CDocumentLog log;
    SLoadResult r = LoadDrawing(log, Drawing(SDrawingParts()));
    ASSERT_EQ(1, r.iResult);
    // Differs from the 5 in the old file, so the file's contents show whether a save took place.
    r.pDrawing->m_iMarkCount = 123456;
    // The literal is split because a hex escape takes in every hex digit after it, so the 5 would
    // join \x1E. The second record belongs to another object and has to survive both saves.
    const std::string old = "Drawing\x1EMarkCount\x1E" "5\r\nO\x1EP\x1Ev\r\n";
    root.WriteFile("/filestore/v.dat", old);
    ASSERT_TRUE(disk.Fill());

    CPLN_SAVEPROP save;
    save.m_strObjectName = "Drawing";
    save.m_strPropName = "MarkCount";
    save.m_strValueFile = "/filestore/v.dat";
    EXPECT_EQ(CPLN_Func::CPLN_GO_ON, save.Execute(r.pDrawing.get()));
    EXPECT_EQ(old, root.ReadFile("/filestore/v.dat"));
    EXPECT_EQ(0, log.SentLevel("SaveProperty: the value of Drawing MarkCount was not saved to /filestore/v.dat: "
                               "No space left on device (errno 28)"));

    // The same function object runs again once there is room: 5 becomes 123456 and the other
    // record stays.
    disk.Free();
    save.Execute(r.pDrawing.get());
    EXPECT_EQ("Drawing\x1EMarkCount\x1E" "123456\r\nO\x1EP\x1Ev\r\n", root.ReadFile("/filestore/v.dat"));
}

}  // namespace
