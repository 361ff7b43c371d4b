// A job's start on the real talvexmarker over loopback: a drawing of 1000
// polylines downloaded into the store, FILE_OPEN and FILE_MARK, until the
// first powered packet reaches the servo stand-in. The load alone (the
// download and FILE_OPEN) is reported beside it. One program serves every
// repetition; each mark runs to its FILE_MARK_DONE untimed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "TempRoot.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kPolylines = 1000;

// Small closed squares on a grid across the field, one polyline each.
Bytes ThousandPolylines()
{
    std::vector<Bytes> entities;
    entities.reserve(kPolylines);
    for (int i = 0; i < kPolylines; ++i) {
        // 32 squares to a row at a pitch of 0.1, so sides of 0.05 leave equal gaps. The last
        // square, i = 999, falls in column 7 of row 31: x = -0.8, y = 1.6.
        const float x = -1.5f + 0.1f * static_cast<float>(i % 32);
        const float y = -1.5f + 0.1f * static_cast<float>(i / 32);
        entities.push_back(PolylineRecord({{x, y}, {x + 0.05f, y}, {x + 0.05f, y + 0.05f}, {x, y + 0.05f}},
                                          {{"PlineClosed", "1"}, {"MarkObject", "1"}, {"Power", "50"}}));
    }
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Bench"}, {"MarkCount", "1"}});
    parts.entities = EntityList(entities);
    return Drawing(parts);
}

// True when the top five bits of byte 1 are clear and the 12-bit value made of byte 0 and the high
// half of byte 3 is not zero. Byte 0 = 0x80 with byte 3 = 0 gives 2048 and counts; byte 0 = 0 with
// byte 3 = 0x0F gives 0 and does not.
bool Powered(const uint8_t* p) { return (p[1] & 0xF8) == 0 && (16 * p[0] + (p[3] >> 4)) != 0; }

// The marking program on a desk root of its own, standalone, with a host.
class CBenchHead {
public:
    bool Start()
    {
        // The config has to be in the root before the program starts there.
        m_Root.WriteFile("/home/talvex.config", ConfigFileText("\tStandaloneMode=1\n"));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        Bytes frame;
        // The first urgent frame shows that the channel is served, not merely connected.
        return m_pMarker->Start() && m_Host.Connect(m_pMarker->Address(), 10000) &&
               m_Host.ReceiveUrgent(&frame, 3000);
    }
    void Stop()
    {
        if (m_pMarker)
            m_pMarker->Stop(SIGINT, 10000);
        m_pMarker.reset();
    }
    // The next FILE reply of the main channel, log lines passed over.
    bool Next(Bytes* pMessage, int timeoutMs = 10000)
    {
        // The timeout applies to each message, so every skipped log line starts it afresh.
        while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
            if (ReadU16(*pMessage, 0) == FILE_MAGIC_NUM && ReadU16(*pMessage, 2) != FILE_SUBTYPE_MARKLOG_LINE)
                return true;
        }
        return false;
    }
    // Takes the next FILE reply as the answer and compares its word at offset 12. Replies to
    // earlier messages must have been read by then, or one of them is taken for this answer.
    bool Ask(const Bytes& message, uint32_t result)
    {
        Bytes reply;
        return m_Host.SendMain(message) && Next(&reply) && ReadU32(reply, 12) == result;
    }
    bool Download(const std::string& name, const Bytes& bytes)
    {
        if (!Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, static_cast<uint32_t>(bytes.size()), 0, Text(name)), 1))
            return false;
        // Rounds up, so a partial last chunk counts. With chunks of 4076 bytes, 10000 bytes make
        // 3: two full ones and one of 1848. Empty input gives 0, and the opening message is then
        // the whole download.
        const size_t count = (bytes.size() + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK;
        for (size_t i = 0; i < count; ++i) {
            const auto from = bytes.begin() + i * FILE_UPLOAD_CHUNK;
            const auto to = i + 1 < count ? from + FILE_UPLOAD_CHUNK : bytes.end();
            const Bytes chunk(from, to);
            const Bytes message = FileMessage(FILE_SUBTYPE_DOWNLOAD, i + 1, count, 0, 0, chunk);
            // Chunks before the last are sent without waiting for a reply; the last one's answer
            // stands for the whole download.
            if (i + 1 < count ? !m_Host.SendMain(message) : !Ask(message, 1))
                return false;
        }
        return true;
    }
    bool Load(const Bytes& drawing)
    {
        return Download("/bench.mrk", drawing) && Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/bench.mrk")), 1);
    }
    // The expected result here is 2, where the download and the open expect 1.
    bool Mark() { return Ask(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0), 2); }
    // Waits for a powered packet among those the stand-in took after offset.
    bool WaitForPower(off_t offset, int timeoutMs)
    {
        const int fd = open(m_Root.SimFile("servo.pkt").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buf[8 * 512];
        bool found = false;
        while (!found && Clock::now() < end) {
            const ssize_t n = pread(fd, buf, sizeof(buf), offset);
            // Covers no new data, less than one 8-byte packet and a failed read alike: pause
            // briefly and read again from the same offset until the deadline.
            if (n < 8) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            for (ssize_t i = 0; i + 8 <= n && !found; i += 8)
                found = Powered(buf + i);
            // Advances by whole packets only. If 20 bytes were read, two packets are checked,
            // offset grows by 16 and the 4 left over are read again once their packet is complete.
            // The starting offset must therefore lie on a packet boundary.
            offset += n - n % 8;
        }
        close(fd);
        return found;
    }
    bool WaitForMarkDone()
    {
        Bytes m;
        while (Next(&m, 30000))
            if (ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
                return true;
        return false;
    }
    // The file's present size, or 0 while it does not exist. Taken before a job, it is the offset
    // from which WaitForPower sees that job's packets and none from earlier ones.
    off_t PacketBytes() const
    {
        struct stat st;
        return stat(m_Root.SimFile("servo.pkt").c_str(), &st) == 0 ? st.st_size : 0;
    }

private:
    // Declared first so that it is destroyed last: the root outlives the program that runs on it.
    CTempRoot m_Root;
    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

// Holds the one head shared by both benchmarks. main must fill it before they run, since they
// dereference it unchecked.
std::unique_ptr<CBenchHead>& Head()
{
    static std::unique_ptr<CBenchHead> head;
    return head;
}

const Bytes& BenchDrawing()
{
    static const Bytes drawing = ThousandPolylines();
    return drawing;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void BM_JobStart(benchmark::State& state)
{
    CBenchHead& head = *Head();
    for (auto _ : state) {
        const off_t offset = head.PacketBytes();
        const Clock::time_point start = Clock::now();
        if (!head.Load(BenchDrawing()) || !head.Mark()) {
            state.SkipWithError("the job was not loaded and started");
            return;
        }
        if (!head.WaitForPower(offset, 10000)) {
            state.SkipWithError("no powered packet after FILE_MARK");
            return;
        }
        // The time is fixed here, before the wait below. That wait is still needed: without it the
        // next repetition could take its offset while this job is still sending powered packets,
        // and count one of them as its own.
        state.SetIterationTime(Seconds(start));
        if (!head.WaitForMarkDone()) {
            state.SkipWithError("no FILE_MARK_DONE");
            return;
        }
    }
}
// One job per repetition, so the library's aggregates are taken over 15 separate starts.
BENCHMARK(BM_JobStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15);

void BM_JobLoadAlone(benchmark::State& state)
{
    CBenchHead& head = *Head();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!head.Load(BenchDrawing())) {
            state.SkipWithError("the drawing was not loaded");
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
}
BENCHMARK(BM_JobLoadAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Made after the arguments are accepted, so a mistyped flag ends the run without starting the
    // program. Starting it here also keeps its startup out of the measured times.
    Head().reset(new CBenchHead());
    if (!Head()->Start()) {
        fprintf(stderr, "talvexmarker did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    Head()->Stop();
    Head().reset();
    benchmark::Shutdown();
    return 0;
}
