// FC 3 reads (14 registers at 4, one at a time) by a libmodbus client:
// once against the real korvanecommserver behind the tests' fake marking
// program, once against a libmodbus server serving with select (its form
// for several clients). Rounds alternate which side goes first; the
// counters are the medians of the rounds' rates and of their ratios.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BridgeProcess.h"
#include "FakeMarker.h"
#include "TempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

// An odd count, so the median is a measured round and not a choice between two middle ones.
const int kRounds = 15;
const int kReads = 2000;

// A libmodbus server on its own loopback address, with select over its
// listening socket and its clients, as the library's multi-client example.
class CSelectServer {
public:
    explicit CSelectServer(const std::string& address) : m_Address(address)
    {
        m_pContext = modbus_new_tcp(address.c_str(), 502);
        // 640 holding registers and no other tables; the client's read of registers 4 to 17 lies
        // well inside.
        m_pMap = modbus_mapping_new(0, 0, 640, 0);
        // Stays -1 if the context or the mapping could not be made or the listen failed. No thread
        // is started then, and Listening tells the caller.
        m_hListen = m_pContext && m_pMap ? modbus_tcp_listen(m_pContext, 4) : -1;
        if (m_hListen >= 0)
            m_Thread = std::thread(&CSelectServer::Run, this);
    }
    ~CSelectServer()
    {
        // The thread uses the socket, the mapping and the context, so it is stopped and joined
        // before any of them is released. The join can wait for one select timeout, 0.1 s.
        m_bRun = false;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_hListen >= 0)
            close(m_hListen);
        if (m_pMap)
            modbus_mapping_free(m_pMap);
        if (m_pContext)
            modbus_free(m_pContext);
    }
    bool Listening() const { return m_hListen >= 0; }
    const std::string& Address() const { return m_Address; }

private:
    void Run()
    {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(m_hListen, &all);
        int top = m_hListen;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (m_bRun) {
            // select overwrites the set it is given, so it works on a copy and all keeps the full
            // list of open sockets.
            fd_set ready = all;
            // Set anew on each turn because Linux select changes it too. The timeout is what lets
            // an idle loop notice m_bRun.
            struct timeval tv = {0, 100000};
            if (select(top + 1, &ready, nullptr, nullptr, &tv) <= 0)
                continue;
            // top may grow during this loop when a client is accepted. The new socket is not
            // marked in ready, so it is passed over until the next select.
            for (int fd = 0; fd <= top; ++fd) {
                if (!FD_ISSET(fd, &ready))
                    continue;
                if (fd == m_hListen) {
                    const int client = accept(m_hListen, nullptr, nullptr);
                    if (client >= 0) {
                        FD_SET(client, &all);
                        top = std::max(top, client);
                    }
                    continue;
                }
                // One context serves all clients, so it is pointed at the ready socket before the
                // receive and the reply.
                modbus_set_socket(m_pContext, fd);
                const int n = modbus_receive(m_pContext, query);
                if (n > 0) {
                    // A result of 0 means a request the library ignored: it gets no reply, and the
                    // connection stays open.
                    modbus_reply(m_pContext, query, n, m_pMap);
                } else if (n == -1) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
        // Clients still connected are closed here; the listening socket is left to the destructor.
        for (int fd = 0; fd <= top; ++fd)
            if (fd != m_hListen && FD_ISSET(fd, &all))
                close(fd);
    }

    std::string m_Address;
    modbus_t* m_pContext = nullptr;
    modbus_mapping_t* m_pMap = nullptr;
    int m_hListen = -1;
    std::atomic<bool> m_bRun{true};
    std::thread m_Thread;
};

// Reads per second of one client connected to address, or 0 on a failure.
double ReadRate(const std::string& address)
{
    modbus_t* pClient = modbus_new_tcp(address.c_str(), 502);
    if (!pClient)
        return 0;
    double rate = 0;
    if (modbus_connect(pClient) == 0) {
        uint16_t regs[14];
        // Keeps the first exchange on a new connection out of the timed span. If it fails, the
        // loop is skipped and the rate is 0.
        bool ok = modbus_read_registers(pClient, 4, 14, regs) == 14;  // warm-up
        const auto start = Clock::now();
        for (int i = 0; ok && i < kReads; ++i)
            ok = modbus_read_registers(pClient, 4, 14, regs) == 14;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // 2000 reads in 0.25 s give 8000. One failed read voids the whole rate, so a shortened run
        // is not reported as a fast one.
        rate = ok && seconds > 0 ? kReads / seconds : 0;
    }
    modbus_close(pClient);
    modbus_free(pClient);
    return rate;
}

// Sorts its own copy, leaving the caller's rounds in order. Of 15 values it returns index 7, the
// eighth smallest; an even count gives the upper of the middle two.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ModbusReadRateAgainstLibmodbus(benchmark::State& state)
{
    CTempRoot root;
    root.MakeDir("/filestore");
    CFakeMarker marker(root);
    // Each server has its own loopback address, so both can listen on port 502 at once.
    const std::string bridgeAddress = UniqueLoopbackAddress();
    CBridgeProcess bridge(root, bridgeAddress, {"server", "modbus"});
    if (!marker.WaitForUrgent(2, kWaitMs) || !marker.WaitForComIn(kWaitMs)) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    CSelectServer server(UniqueLoopbackAddress());
    if (!server.Listening()) {
        state.SkipWithError("the libmodbus server did not listen");
        return;
    }
    std::vector<double> bridgeRates, libRates, ratios;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double bridgeRate, libRate;
            if (round % 2 == 0) {
                bridgeRate = ReadRate(bridgeAddress);
                libRate = ReadRate(server.Address());
            } else {
                libRate = ReadRate(server.Address());
                bridgeRate = ReadRate(bridgeAddress);
            }
            if (bridgeRate <= 0 || libRate <= 0) {
                state.SkipWithError("a read failed");
                return;
            }
            bridgeRates.push_back(bridgeRate);
            libRates.push_back(libRate);
            // Paired within the round, so a slowdown that spans both runs largely cancels out. The
            // median of these can differ from the ratio of the medians: rates 10, 20, 30 against
            // 10, 10, 60 give 1 here, but 2 from the medians.
            ratios.push_back(bridgeRate / libRate);
        }
    }
    state.counters["bridge_reads_per_s"] = Median(bridgeRates);
    state.counters["libmodbus_reads_per_s"] = Median(libRates);
    state.counters["ratio"] = Median(ratios);
}
// The single iteration holds all the rounds: 30 connections of 2000 timed reads each. The result
// is in the counters; the reported time covers everything together.
BENCHMARK(BM_ModbusReadRateAgainstLibmodbus)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
