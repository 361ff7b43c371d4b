// The real talvexmarker on a desk root, driven over loopback by the tests'
// host: urgent round trips while the main channel is busy, pipelined urgent
// requests, and successive connections. Latencies and rates are reported as
// counters; a lost, extra or misordered answer fails the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "TempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

Bytes Data(uint16_t code)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, 0);
    AppendU32(&m, 0);
    return m;
}

// Unasked status frames carry program id 0; the answer to GET_HEAD_STATUS
// carries the program's.
bool IsStatusFrame(const Bytes& m)
{
    return ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == DATA_CODE_HEAD_STATUS && ReadU32(m, 8) == 0;
}

bool ReceiveAnswer(CHostClient* pHost, Bytes* pReply, int timeoutMs)
{
    while (pHost->ReceiveUrgent(pReply, timeoutMs))
        if (!IsStatusFrame(*pReply))
            return true;
    return false;
}

Bytes FileMessage(uint16_t index, uint16_t count, const Bytes& data, uint32_t info)
{
    Bytes m(FILE_HEADER_SIZE);
    EncodeFileHeader(m.data(), SFileHeader{FILE_SUBTYPE_DOWNLOAD, index, count,
                                           static_cast<uint16_t>(data.size()), 0, info});
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// One program on a root of its own, with a host connected.
class CLinkBench {
public:
    CLinkBench() : m_Marker(m_Root, false) {}
    ~CLinkBench() { m_Marker.Stop(SIGINT, 10000); }

    bool Start(benchmark::State& state)
    {
        if (!m_Marker.Start() || !Connect(&m_Host)) {
            state.SkipWithError("talvexmarker did not start or serve");
            return false;
        }
        return true;
    }
    // Connected and the urgent channel served.
    bool Connect(CHostClient* pHost)
    {
        Bytes frame;
        return pHost->Connect(m_Marker.Address(), 10000) && pHost->ReceiveUrgent(&frame, 3000);
    }
    const std::string& Address() const { return m_Marker.Address(); }
    const CTempRoot& Root() const { return m_Root; }
    CHostClient& Host() { return m_Host; }

private:
    CTempRoot m_Root;
    CMarkerProcess m_Marker;
    CHostClient m_Host;
};

double Percentile(std::vector<double>* pValues, double fraction)
{
    const size_t at = std::min(pValues->size() - 1, static_cast<size_t>(fraction * pValues->size()));
    std::nth_element(pValues->begin(), pValues->begin() + static_cast<long>(at), pValues->end());
    return (*pValues)[at];
}

// GET_HEAD_STATUS answered on urgent while a host streams FILE_DOWNLOAD
// chunks of 4076 bytes on main without pause.
void BM_UrgentRoundTripUnderDownload(benchmark::State& state)
{
    CLinkBench link;
    if (!link.Start(state))
        return;
    CHostClient& host = link.Host();
    std::atomic<bool> run(true);
    std::atomic<long> chunks(0);
    std::thread feeder([&] {
        const uint16_t kCount = 256;
        const std::string name = "bench.bin";
        const Bytes open = CHostClient::Scrambled(
            FileMessage(0, kCount, Bytes(name.begin(), name.end() + 1), uint32_t(kCount) * FILE_UPLOAD_CHUNK));
        Bytes chunk = FileMessage(1, kCount, Bytes(FILE_UPLOAD_CHUNK, 0x5A), 0);
        while (run) {
            if (!host.SendMainRaw(open))
                return;
            for (uint16_t i = 1; i <= kCount && run; ++i) {
                chunk[6] = static_cast<uint8_t>(i);
                chunk[7] = static_cast<uint8_t>(i >> 8);
                if (!host.SendMain(chunk))
                    return;
                ++chunks;
            }
        }
    });
    // Replies of the file channel, if any, are read and dropped.
    std::thread drain([&] {
        Bytes reply;
        while (run)
            host.ReceiveMain(&reply, 100);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Bytes request = CHostClient::Scrambled(Data(DATA_CODE_GET_HEAD_STATUS));
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(state.max_iterations));
    Bytes reply;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!host.SendUrgentRaw(request) || !ReceiveAnswer(&host, &reply, 3000) ||
            ReadU16(reply, 2) != DATA_CODE_HEAD_STATUS) {
            state.SkipWithError("GET_HEAD_STATUS was not answered");
            break;
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
    }
    run = false;
    feeder.join();
    drain.join();
    if (ms.empty())
        return;
    state.counters["median_ms"] = Percentile(&ms, 0.5);
    state.counters["p99_ms"] = Percentile(&ms, 0.99);
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_UrgentRoundTripUnderDownload)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The bytes of a 1 MB download as the host sends them: the opening message
// and 256 chunks, each already scrambled.
std::vector<Bytes> DownloadMessages(const std::string& name, uint16_t count)
{
    std::vector<Bytes> messages;
    // The opening message carries the file's size in its result word.
    Bytes open = FileMessage(0, count, Bytes(name.begin(), name.end() + 1), 0);
    const uint32_t size = uint32_t(count) * FILE_UPLOAD_CHUNK;
    for (int i = 0; i < 4; ++i)
        open[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    messages.push_back(CHostClient::Scrambled(open));
    for (uint16_t i = 1; i <= count; ++i)
        messages.push_back(CHostClient::Scrambled(FileMessage(i, count, Bytes(FILE_UPLOAD_CHUNK, 0x5A), 0)));
    return messages;
}

// The same chunk bytes through a plain loopback connection: one sender, one
// reader that takes every byte.
double LoopbackTransferMs(const std::vector<Bytes>& messages)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    size_t total = 0;
    for (size_t i = 1; i < messages.size(); ++i)
        total += messages[i].size();
    int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    int reader = connected ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    double ms = -1;
    if (reader >= 0) {
        const auto start = Clock::now();
        std::thread take([&] {
            std::vector<char> buffer(65536);
            size_t got = 0;
            while (got < total) {
                ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
        });
        for (size_t i = 1; i < messages.size(); ++i)
            if (send(sender, messages[i].data(), messages[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(messages[i].size()))
                break;
        take.join();
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        close(reader);
    }
    close(sender);
    return ms;
}

// What the store's commit costs for the same bytes on the same root: the
// temporary written, flushed, renamed over the target, the folder flushed.
double CommitMs(const CTempRoot& root, size_t bytes)
{
    const std::string folder = root.HostPath("/filestore");
    const std::string temp = folder + "/commit.tmp";
    const auto start = Clock::now();
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const std::vector<char> data(bytes, 0x5A);
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(temp.c_str(), (folder + "/commit.bin").c_str()) == 0;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && fsync(dir) == 0;
    if (dir >= 0)
        close(dir);
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// A 1 MB FILE_DOWNLOAD into the file store, from the opening message to the
// last chunk's answer, against a plain loopback transfer of the same chunk
// bytes and against the commit of the same bytes timed apart. ratio: the
// download less the commit, over the loopback transfer (median of the rounds).
void BM_FileDownload1MB(benchmark::State& state)
{
    CLinkBench link;
    if (!link.Start(state))
        return;
    CHostClient& host = link.Host();
    const uint16_t kCount = 256;
    const std::vector<Bytes> messages = DownloadMessages("download.bin", kCount);
    std::vector<double> download, loopback, commit, ratio;
    Bytes reply;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!host.SendMainRaw(messages[0]) || !host.ReceiveMain(&reply, 10000) || ReadU32(reply, 12) != 1) {
            state.SkipWithError(("the download was refused: " + std::to_string(reply.size()) + " bytes, result " +
                                 std::to_string(reply.size() >= 20 ? ReadU32(reply, 12) : 0) + " info " +
                                 std::to_string(reply.size() >= 20 ? ReadU32(reply, 16) : 0)).c_str());
            break;
        }
        bool ok = true;
        for (size_t i = 1; ok && i < messages.size(); ++i)
            ok = host.SendMainRaw(messages[i]);
        ok = ok && host.ReceiveMain(&reply, 30000) && ReadU16(reply, 6) == kCount && ReadU32(reply, 12) == 1;
        if (!ok) {
            state.SkipWithError("the download's end was not answered");
            break;
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(took / 1000.0);
        download.push_back(took);
        loopback.push_back(LoopbackTransferMs(messages));
        commit.push_back(CommitMs(link.Root(), size_t(kCount) * FILE_UPLOAD_CHUNK));
        // Paired per round: a busy machine slows the three alike.
        if (loopback.back() > 0)
            ratio.push_back((took - commit.back()) / loopback.back());
    }
    if (download.empty())
        return;
    const double d = Percentile(&download, 0.5);
    const double l = Percentile(&loopback, 0.5);
    const double c = Percentile(&commit, 0.5);
    state.counters["download_ms"] = d;
    state.counters["loopback_ms"] = l;
    state.counters["commit_ms"] = c;
    state.counters["ratio"] = ratio.empty() ? 0 : Percentile(&ratio, 0.5);
}
BENCHMARK(BM_FileDownload1MB)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// 100 urgent requests in one write, GET_UPTIME and GET_HEAD_STATUS by
// turns: every answer must come, in that order.
void BM_PipelinedUrgentRequests(benchmark::State& state)
{
    CLinkBench link;
    if (!link.Start(state))
        return;
    CHostClient& host = link.Host();
    const int kPerWrite = 100;
    Bytes burst;
    for (int i = 0; i < kPerWrite; ++i) {
        const Bytes one = CHostClient::Scrambled(Data(i % 2 ? DATA_CODE_GET_HEAD_STATUS : DATA_CODE_GET_UPTIME));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    Bytes reply;
    for (auto _ : state) {
        if (!host.SendUrgentRaw(burst)) {
            state.SkipWithError("the urgent write failed");
            break;
        }
        for (int i = 0; i < kPerWrite; ++i) {
            const uint16_t expected = i % 2 ? DATA_CODE_HEAD_STATUS : DATA_CODE_GET_UPTIME;
            if (!ReceiveAnswer(&host, &reply, 3000) || ReadU16(reply, 2) != expected) {
                state.SkipWithError("an answer was lost or out of order");
                return;
            }
        }
    }
    if (host.ReceiveUrgentReply(&reply, 200) && !IsStatusFrame(reply))
        state.SkipWithError("an answer more than was asked");
    state.SetItemsProcessed(state.iterations() * kPerWrite);
}
BENCHMARK(BM_PipelinedUrgentRequests)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1000 hosts one after another, each served on both ports: GET_HEAD_STATUS
// answered on urgent, a PARAM get answered on main.
void BM_SuccessiveConnections(benchmark::State& state)
{
    CLinkBench link;
    if (!link.Start(state))
        return;
    link.Host().Close();
    Bytes get(PARAM_HEADER_SIZE, 0);
    const std::string name = "TalMarkLogLevel";
    AppendU16(&get, static_cast<uint32_t>(4 + name.size() + 1 + 4));
    AppendU16(&get, PARAM_TYPE_INT);
    get.insert(get.end(), name.begin(), name.end() + 1);
    AppendU32(&get, 0);
    EncodeParamHeader(get.data(), SParamHeader{PARAM_CODE_GET, 1, static_cast<uint16_t>(get.size())});
    const Bytes request = CHostClient::Scrambled(get);
    const Bytes status = CHostClient::Scrambled(Data(DATA_CODE_GET_HEAD_STATUS));
    long served = 0;
    Bytes reply;
    for (auto _ : state) {
        CHostClient host;
        if (!host.Connect(link.Address(), 10000) || !host.SendUrgentRaw(status) ||
            !ReceiveAnswer(&host, &reply, 3000) || ReadU16(reply, 2) != DATA_CODE_HEAD_STATUS ||
            !host.SendMainRaw(request) || !host.ReceiveMain(&reply, 3000) || ReadU16(reply, 0) != PARAM_MAGIC_NUM) {
            state.SkipWithError("a connection was not served");
            break;
        }
        ++served;
    }
    state.counters["served"] = static_cast<double>(served);
}
BENCHMARK(BM_SuccessiveConnections)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
