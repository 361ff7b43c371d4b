// The file channel's reformat: the file store is unmounted and its flash
// erased, progress is reported as the eraser prints it, then the head reboots.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "CommandRunner.h"
#include "DataParser.h"
#include "Log.h"
#include "MountSeam.h"
#include "ProgramFlags.h"

namespace {

const char* const ERASE_COMMAND = "flash_eraseall /dev/mtd3";
const uint32_t FORMAT_DONE = 101;
const int PROGRESS_READ = 50;

// The number after the last '-' of the bytes read; 0 when there is none.
int ProgressOf(const char* pText, size_t n)
{
    const char* dash = nullptr;
    for (size_t i = 0; i < n; ++i)
        if (pText[i] == '-')
            dash = pText + i;
    return dash ? atoi(dash + 1) : 0;
}

}  // namespace

void CDataParser::FileFormat(const SFileHeader& h, const SGates& gates)
{
    if (gates.bStandaloneRun) {
        SendFile(SFileHeader{h.subtype, h.chunkIndex, h.chunkCount, h.dataLength, static_cast<uint32_t>(-1),
                             FILE_ERROR_MARKING},
                 0, 1);
        return;
    }
    if (h.result != FILE_FORMAT_GUARD || h.info != FILE_FORMAT_GUARD)
        return;
    SysUmount2("/filestore", MNT_FORCE);
    // Every reply is built from this template, so each keeps its own value.
    const SFileHeader kept = {h.subtype, 0, 1, 0, 0, h.info};
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "User Reformatting filestore\n");
    SFileHeader last = kept;
    FILE* pOutput = OpenCommand(ERASE_COMMAND);
    if (!pOutput) {
        last.result = static_cast<uint32_t>(-1);
    } else {
        char text[PROGRESS_READ + 1];
        int sent = 0;
        ssize_t n;
        // Each read takes what the eraser printed so far, so every line counts.
        while ((n = read(fileno(pOutput), text, PROGRESS_READ)) > 0) {
            const int percent = ProgressOf(text, static_cast<size_t>(n));
            if (percent == 0 || percent == sent)
                continue;
            sent = percent;
            SFileHeader progress = kept;
            progress.result = static_cast<uint32_t>(percent);
            SendFile(progress, 0, 1);
        }
        last.result = FORMAT_DONE;
        last.info = static_cast<uint32_t>(CloseCommand(pOutput));
    }
    SendFile(last, 0, 1);
    SetProgramFlags(PROGFLAG_SERVO_FATAL);
    RebootSystem();
}
