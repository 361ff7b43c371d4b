// The Ethernet-serial client through the real talvexmarker on a desk root:
// its built-in address stays on the machine, and a converter that does not
// answer costs the mark no more than the auto text's time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "KvfWriter.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "TextRecords.h"
#include "WaitUntil.h"

namespace {

// Checks, over a live host session, which serial-server addresses the marker falls back to and
// what a mark does when its serial converter stays mute. The first test starts without a
// configuration file and asks for the two addresses. The second sets up a listener with a full
// queue, then starts the marker configured with that listener's address, opens a drawing whose
// text waits on the converter, and marks it. Replies are consumed in order, and log lines met
// while waiting gather in one string that the final checks search.
const int kConverterPort = 7963;

Bytes ComPortDrawing(int timeoutMs)
{
    Pairs p = {{"MarkObject", "1"},     {"Power", "50"},     {"StrokeFont", "Digits"},
               {"FontType", "1"},       {"TextHeight", "0.25"}, {"TextWidth", "0.2"},
               {"FixedToPosition", "0"}, {"TextCaption", "x"},  {"AutoTextType", "4"},
               {"ComPortTimeout", std::to_string(timeoutMs)}};
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList({TextRecord(p)});
    return Drawing(parts);
}

// A converter whose accept queue is full: it answers no connection request.
class CSilentConverter {
public:
    // Check m_bReady before use: it stays false if bind or listen fails, and then no filler is
    // opened.
    explicit CSilentConverter(const std::string& address)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kConverterPort);
        a.sin_addr.s_addr = inet_addr(address.c_str());
        m_hListen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        m_bReady = bind(m_hListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_hListen, 0) == 0;
        // Connections that are never accepted fill the queue.
        for (int i = 0; i < 2 && m_bReady; ++i) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang the
            // test itself. With a backlog of 0, Linux queues one finished connection, so two
            // attempts are enough to fill it.
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            m_aFillers[i] = s;
        }
    }
    ~CSilentConverter()
    {
        for (int s : m_aFillers)
            if (s >= 0)
                close(s);
        close(m_hListen);
    }
    bool m_bReady = false;

private:
    int m_hListen = -1;
    int m_aFillers[2] = {-1, -1};
};

class SerialClientFaultsTest : public CHostSessionTest {
protected:
    // An empty config: no configuration file, the program's own defaults.
    void StartWith(const std::string& config, bool bTarget = false)
    {
        // The file has to exist before Launch, since the marker is started there.
        if (!config.empty())
            m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        Launch(bTarget);
    }
    // The next FILE reply of the subtype; the mark log lines on the way are kept.
    bool Next(uint32_t subtype, int timeoutMs)
    {
        // The time-out applies to each receive, not to the whole wait, so steady traffic can
        // prolong it. Replies of other subtypes are dropped, so waits must follow the order in
        // which the replies arrive.
        Bytes m;
        while (m_Host.ReceiveMain(&m, timeoutMs)) {
            if (ReadU16(m, 0) != FILE_MAGIC_NUM)
                continue;
            if (ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE)
                m_strLog += std::string(m.begin() + FILE_HEADER_SIZE, m.end() - 1) + "\n";
            else if (ReadU16(m, 2) == subtype)
                return true;
        }
        return false;
    }

    std::string m_strLog;
};

TEST_F(SerialClientFaultsTest, ADeskHeadsBuiltInSerialServerAddressesAreLoopback)
{
    StartWith("");
    for (const char* key : {"EthernetSerialClient", "SmartSerialClient"}) {
        std::string value;
        ASSERT_TRUE(AskSystemParam(key, &value)) << key;
        EXPECT_EQ("127.", value.substr(0, 4)) << key << "=" << value;
    }
}

TEST_F(SerialClientFaultsTest, AConverterThatDoesNotAnswerFailsThePieceWithinTheTimeout)
{
    // The process id varies the third octet from 20 to 219, so test processes running side by side
    // rarely compete for the same address and port. Process 4321 gives 121 + 20, hence
    // 127.0.141.12.
    const std::string converter = "127.0." + std::to_string(getpid() % 200 + 20) + ".12";
    CSilentConverter silent(converter);
    ASSERT_TRUE(silent.m_bReady) << converter;
    DigitStrokeFont().WriteTo(m_Root, "/home/fonts/Digits.kvf");
    StartWith("\tStandaloneMode=1\n\tEthernetSerialClient=" + converter + "\n", true);
    const Bytes drawing = ComPortDrawing(500);
    m_Root.WriteFile("/filestore/conv.mrk", std::string(drawing.begin(), drawing.end()));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/conv.mrk"))));
    ASSERT_TRUE(Next(FILE_SUBTYPE_OPEN, kWaitMs));

    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    EXPECT_TRUE(Next(FILE_SUBTYPE_MARK_DONE, kWaitMs)) << "the mark ends in seconds, not minutes";
    // The result is ignored on purpose: this call only collects log lines that arrive after the
    // done reply, until 500 ms pass without a message.
    Next(FILE_SUBTYPE_MARK_DONE, 500);
    EXPECT_NE(std::string::npos, m_strLog.find("Failed to connect to Ethernet-Serial server")) << m_strLog;
    EXPECT_NE(std::string::npos, m_pMarker->Stderr().find("Cant connect to Serial-Ethernet Server at IP: " + converter))
        << m_pMarker->Stderr();
}

}  // namespace
