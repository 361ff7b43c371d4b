/*
 * Checks the event lists that a drawing carries as strings of letters. The tests build function
 * records in memory, turn them into letters and load a drawing whose OnBeforeMarkPiece property
 * holds them; the loader decodes the list into pDoEventsBeforePiece, where the fields of each
 * function can be read. Broken lists must fail the load, apart from an unknown function name,
 * which ends the list. The remaining tests cover the letter decoder alone and the saving and
 * restoring of the property a function acts on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CMemArchive.h"
#include "CPLN_FuncKinds.h"
#include "DocumentLoader.h"
#include "FuncList.h"

namespace {

// Compares whole lines, so part of a message is not enough.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class EventListTest : public ::testing::Test {
protected:
    // A drawing whose OnBeforeMarkPiece carries the letters.
    SLoadResult Load(const std::string& letters)
    {
        SDrawingParts p;
        p.properties = DrawingProperties({{"OnBeforeMarkPiece", letters}});
        // The path matters: the functions that save and restore properties derive their value file
        // from it.
        return LoadDrawing(m_Log, Drawing(p), "/filestore/jobs/part.mrk");
    }
    CDocumentLog m_Log;
};

// Builds the block shared by the digital input and output functions: version, board address 900,
// an extra value from version 2 on, then one code for each of the eight pattern places.
Bytes IoBlock(uint32_t version, std::vector<int> codes)
{
    CMarkWriter w;
    w.U32(version).I32(900);
    // A version-1 block goes straight on to the codes; writing the value there would shift them
    // all by one.
    if (version >= 2)
        w.I32(5);
    for (int c : codes)
        w.I32(c);
    return w.m_Bytes;
}

TEST_F(EventListTest, EmptyListHasItsLetters)
{
    // Fixes the output of the helpers to a literal string. The tests below build their lists with
    // the same helpers, so an error made alike in writing and reading would show here.
    EXPECT_EQ("FKCEIBAGABAAAAAAAAAAAAAA", ToLetters(FuncList({})));
    SLoadResult r = Load("FKCEIBAGABAAAAAAAAAAAAAA");
    ASSERT_EQ(1, r.iResult);
    CPLN_FUNCLIST* list = r.pDrawing->pDoEventsBeforePiece;
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list->m_nFuncs);
    EXPECT_EQ(CPLN_Func::CPLN_GO_ON, list->ExecCPLNFunc(r.pDrawing.get()));
    // Running the list marks it as started even when it holds no function, and DoMarkEndCPLNFunc
    // clears the mark again.
    EXPECT_EQ(1, list->m_bStarted);
    list->DoMarkEndCPLNFunc();
    EXPECT_EQ(0, list->m_bStarted);
}

TEST_F(EventListTest, EveryKindReadsEveryField)
{
    // Starts a record with the fields common to all kinds; each entry then appends what its own
    // kind reads.
    auto rec = [](const char* type) { return CMarkWriter().Raw(FuncRecord(type, "Obj", "Prop")); };
    // The records follow each other without gaps, so a kind that reads too much or too little
    // spoils the ones after it. Their order here gives the indexes used below.
    std::vector<Bytes> funcs = {
        rec("DoPause").U32(1).I32(250).m_Bytes,
        rec("DoBeep").m_Bytes,
        rec("MatchDigitalState").U32(1).I32(77).Raw(IoBlock(2, {0, 1, 2, 3, -1, 0, 1, 1})).m_Bytes,
        rec("WaitDigitalState").U32(0).I32(78).Raw(IoBlock(1, {1, 1, 1, 1, 0, 0, 0, 0})).m_Bytes,
        rec("SetDigitalState").U32(1).Raw(IoBlock(2, {2, 2, 2, 2, 2, 2, 2, 1})).m_Bytes,
        rec("ReadyStatus").U32(1).Raw(IoBlock(2, {0, 0, 0, 0, 0, 0, 0, 0})).m_Bytes,
        rec("MarkingHeadOn").U32(1).Raw(IoBlock(2, {1, 0, 1, 0, 1, 0, 1, 0})).m_Bytes,
        rec("AskUserInput").U32(1).Str("Ask?").Str("Yes").I32(1).m_Bytes,
        rec("AssignDate").I32(2).Str("American Standard (MM/DD/YY)").m_Bytes,
        rec("IncSerial").U32(1).I32(-3).m_Bytes,
        rec("ReadLineFromFile").U32(2).Str("lines.txt").I32(1).m_Bytes,
        rec("ReadFromSerialPort").U32(2).Str("COM2").I32(9600).I32(7).m_Bytes,
        rec("RestoreProperty").U32(1).m_Bytes,
        rec("SaveProperty").U32(1).m_Bytes,
        rec("CallDllFunc").U32(1).Str("a").Str("b").Str("c").Str("d").Str("e").m_Bytes,
    };
    SLoadResult r = Load(ToLetters(FuncList(funcs)));
    ASSERT_EQ(1, r.iResult);
    CPLN_FUNCLIST* list = r.pDrawing->pDoEventsBeforePiece;
    // Fatal on a mismatch, because the checks below index all fifteen entries.
    ASSERT_EQ(15, list->m_nFuncs);
    CPLN_Func** f = list->m_pCPLNFunc;
    for (int i = 0; i < 15; ++i) {
        EXPECT_STREQ("Obj", f[i]->m_strObjectName.m_pData);
        EXPECT_STREQ("Prop", f[i]->m_strPropName.m_pData);
    }
    EXPECT_EQ(250, dynamic_cast<CPLN_DOPAUSE*>(f[0])->m_iPauseMs);
    auto* match = dynamic_cast<CPLN_MATCHDIGITAL*>(f[2]);
    EXPECT_EQ(77, match->m_iTimeout);
    // Code 0 gives '0', code 1 gives '1' and anything else gives '-', so 0, 1, 2, 3, -1, 0, 1, 1
    // reads as 01---011.
    EXPECT_STREQ("01---011", match->m_szPattern);
    EXPECT_EQ(900, match->m_iBoardAddress);
    EXPECT_EQ(5, match->m_iAuxValue);
    auto* wait = dynamic_cast<CPLN_WAITDIGITAL*>(f[3]);
    EXPECT_EQ(0, wait->m_iAuxValue) << "a version-1 block has none";
    EXPECT_STREQ("11110000", wait->m_szPattern);
    EXPECT_STREQ("-------1", dynamic_cast<CPLN_SETDIGITAL*>(f[4])->m_szPattern);
    EXPECT_STREQ("00000000", dynamic_cast<CPLN_READYSTATUS*>(f[5])->m_szPattern);
    EXPECT_STREQ("10101010", dynamic_cast<CPLN_MARKINGHEADON*>(f[6])->m_szPattern);
    auto* ask = dynamic_cast<CPLN_ASKUSERINPUT*>(f[7]);
    EXPECT_STREQ("Ask?", ask->m_strAskText.m_pData);
    EXPECT_STREQ("Yes", ask->m_strPresetAnswer.m_pData);
    EXPECT_EQ(1, ask->m_bUsePreset);
    EXPECT_STREQ("American Standard (MM/DD/YY)", dynamic_cast<CPLN_ASSIGNDATE*>(f[8])->m_strDateLabel.m_pData);
    EXPECT_EQ(-3, dynamic_cast<CPLN_INCSERIAL*>(f[9])->m_iIncrement);
    auto* lines = dynamic_cast<CPLN_READFROMFILE*>(f[10]);
    // The record holds a bare lines.txt; reading it has already mapped the name under /filestore.
    EXPECT_STREQ("/filestore/lines.txt", lines->m_strInFileName.m_pData);
    EXPECT_EQ(1, lines->m_bWrapAround);
    auto* serial = dynamic_cast<CPLN_READFROMSERIAL*>(f[11]);
    EXPECT_STREQ("COM2", serial->m_strPortName.m_pData);
    EXPECT_EQ(9600, serial->m_iSerialParam1);
    EXPECT_EQ(7, serial->m_iSerialParam2);
    // The record carries no file name. This one comes from the drawing's path, part.mrk, with its
    // extension changed.
    EXPECT_STREQ("/filestore/jobs/part.dat", dynamic_cast<CPLN_RESTOREPROP*>(f[12])->m_strValueFile.m_pData);
    EXPECT_STREQ("/filestore/jobs/part.dat", dynamic_cast<CPLN_SAVEPROP*>(f[13])->m_strValueFile.m_pData);
    EXPECT_STREQ("e", dynamic_cast<CPLN_CALLDLL*>(f[14])->m_strCallFields[4].m_pData);
}

TEST_F(EventListTest, BadListsFailTheDrawing)
{
    Bytes pause = CMarkWriter().Raw(FuncRecord("DoPause", "", "")).U32(1).I32(5).m_Bytes;
    // Velocity is not accepted as a function and fails the load with a message, unlike the unknown
    // name in the last case.
    SLoadResult r = Load(ToLetters(FuncList({FuncRecord("Velocity", "", "")})));
    EXPECT_EQ(0, r.iResult);
    EXPECT_TRUE(Has(r.sent, "Invalid Event Builder Function"));

    r = Load("AAAAAAAA");
    EXPECT_EQ(0, r.iResult);
    EXPECT_TRUE(r.stored.empty());

    // Version 2 is one more than this kind accepts. The message gives the class name, not the name
    // used in the record.
    Bytes match = CMarkWriter().Raw(FuncRecord("MatchDigitalState", "", "")).U32(2).m_Bytes;
    r = Load(ToLetters(FuncList({match})));
    EXPECT_EQ(0, r.iResult);
    EXPECT_TRUE(Has(r.sent, "Incompatible Mark File Entity Version, got:2, expected: <=1, name:CPLN_MATCHDIGITAL"));

    Bytes date = CMarkWriter().Raw(FuncRecord("AssignDate", "", "")).I32(0).m_Bytes;
    r = Load(ToLetters(FuncList({date})));
    EXPECT_EQ(0, r.iResult);
    EXPECT_TRUE(r.stored.empty());

    // An unknown name after a good record does not fail the drawing: the list keeps the pause
    // before it.
    r = Load(ToLetters(FuncList({pause, FuncRecord("NoSuchFunction", "", "")})));
    ASSERT_EQ(1, r.iResult);
    EXPECT_EQ(1, r.pDrawing->pDoEventsBeforePiece->m_nFuncs);
}

TEST_F(EventListTest, OddLetterTakesANulPartner)
{
    CMemArchive mem(1);
    ASSERT_TRUE(CPLN_FUNCLIST::DecodeFuncString("BCD", mem));
    // Two letters make one byte, high half first, counted from A: B and C give 0x12. D is left
    // without a partner and is paired with a NUL.
    ASSERT_EQ(2, mem.GetLength());
    // Decoding leaves the position behind the bytes written, so reading has to start over.
    mem.SeekToBegin();
    unsigned short w = 0;
    mem >> w;
    // The second byte is 3 * 16 + (0 - 65) = -17, which is 0xEF in eight bits. The word is read
    // low byte first, so the whole is 0xEF12.
    EXPECT_EQ(static_cast<unsigned short>(0x12 | ((3 * 16 - 'A') & 0xFF) << 8), w);
}

TEST_F(EventListTest, RestorePutsTheSavedValueBackExactly)
{
    SDrawingParts p;
    p.entities = EntityList({GroupRecord({}, {{"ObjectName", "G"}, {"Power", "12.5"}})});
    p.properties = DrawingProperties(
        {{"OnBeforeMarkPiece", ToLetters(FuncList({CMarkWriter().Raw(FuncRecord("IncSerial", "G", "Power"))
                                                       .U32(1)
                                                       .I32(1)
                                                       .m_Bytes}))}});
    SLoadResult r = LoadDrawing(m_Log, Drawing(p));
    ASSERT_EQ(1, r.iResult);
    CPLN_Func* f = r.pDrawing->pDoEventsBeforePiece->m_pCPLNFunc[0];
    // Nothing has been saved yet, so this call must leave the power alone.
    r.pDrawing->pDoEventsBeforePiece->RestoreProperties(r.pDrawing.get());
    CEntity* g = r.pDrawing->m_EntityList.m_arrayEntity[0];
    EXPECT_FLOAT_EQ(12.5f, g->m_MarkProps.fPower) << "a function that never ran changes nothing";
    // Takes the copy of the target's value without running the function, so it has to come before
    // the power is changed to 80.
    ASSERT_TRUE(f->SaveTarget(r.pDrawing.get()));
    r.pDrawing->SetProperty("G", "Power", "80");
    r.pDrawing->pDoEventsBeforePiece->RestoreProperties(r.pDrawing.get());
    EXPECT_FLOAT_EQ(12.5f, g->m_MarkProps.fPower);
    // Restoring uses the saved value up; a second restore would then find nothing to put back.
    EXPECT_EQ(0, f->m_bValueSaved);
}

}  // namespace
