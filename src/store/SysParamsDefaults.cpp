/*
 * Holds the types of the configuration keys and the text that CSysParams::Load splits into lines
 * when the file cannot be opened, is empty or fails its check. BuildDefaultText makes that text
 * from a template, putting in the address SerialServerAddress picks for this kind of head.
 * DefaultSysParamsText builds it on first use and keeps it, so IsDeskHead must already give its
 * final answer by then. DefaultValueText searches the same text for one key, which lets the parser
 * replace a single unreadable number without dropping the other settings.
 */
#include "SysParamsDefaults.h"

#include "SysParams.h"
#include "SysPath.h"

// CSysParams::LookupType looks for the exact key first, then cuts it at its first digit and adds
// ":ALL", so TalIpRange3 falls under "TalIpRange:ALL". TalIpDns1 and TalIpDns2 have records of
// their own because no ":ALL" record covers them.
const SSysParamType g_SysParamTypes[] = {
    {"TalIpAddress", SPT_IPV4},
    {"TalUseDHCP", SPT_BOOL},
    {"TalIpMask", SPT_IPV4},
    {"TalIpBroadcast", SPT_IPV4},
    {"TalIpGateway", SPT_IPV4},
    {"TalIpDns1", SPT_IPV4},
    {"TalIpDns2", SPT_IPV4},
    {"EncoderResolution", SPT_FLOAT4},
    {"InvertEncoderDirection", SPT_BOOL},
    {"RisingEdgePartSense", SPT_BOOL},
    {"SensorDistance", SPT_FLOAT6},
    {"QuadEncoder", SPT_BOOL},
    {"UseEncoderless", SPT_BOOL},
    {"InternalPartTrigger", SPT_BOOL},
    {"ExternalTrigger", SPT_BOOL},
    {"UseFixedPartPitch", SPT_BOOL},
    {"PartPitch", SPT_FLOAT6},
    {"LineSpeed", SPT_FLOAT6},
    {"motion_sine", SPT_FLOAT4},
    {"motion_cosine", SPT_FLOAT4},
    {"TalUseSecurity", SPT_BOOL},
    {"TalSecurityPW", SPT_STRING},
    {"TalIpRange:ALL", SPT_IPRANGE},
    {"TalIpAllow:ALL", SPT_IPRANGE},
    {"TalIpDeny:ALL", SPT_IPRANGE},
    {"ObjectName", SPT_STRING},
    {"TalLens", SPT_INT5},
    {"UserFieldWidth", SPT_FLOAT6},
    {"UserFieldHeight", SPT_FLOAT6},
    {"TalTempSensor", SPT_BOOL},
    {"TalMarkLogLevel", SPT_INT5},
    {"TalShareMounted", SPT_BOOL},
    {"StartUpDrawing", SPT_STRING},
    {"MarkOnStart", SPT_BOOL},
    {"StandaloneMode", SPT_BOOL},
    {"UseControlFile", SPT_BOOL},
    {"StandaloneFile", SPT_STRING},
    {"TempCanvasFile", SPT_STRING},
    {"CustomDateCode:ALL", SPT_STRING},
    {"ShiftCodes", SPT_STRING},
    {"TalUbootVersion", SPT_STRING},
    {"TalKernelVersion", SPT_STRING},
    {"TalVersion", SPT_STRING},
    {"TalSerialNumber", SPT_STRING},
    {"TalMacAddress", SPT_STRING},
    {"KeyboardLocked", SPT_BOOL},
    {"TalFasiEnable", SPT_BOOL},
    {"TalPwmGate", SPT_BOOL},
    {"TalTickleDisable", SPT_BOOL},
    {"TalShareUser", SPT_STRING},
    {"TalSharePassword", SPT_STRING},
    {"TalShareServer", SPT_HOST},
    {"TalShareName", SPT_STRING},
    {"TalShareDomain", SPT_STRING},
    {"TalShareReadOnly", SPT_BOOL},
    {"ClearingMarkInterval", SPT_INT5},
    {"ClearingMarkSessionStart", SPT_BOOL},
    {"Z-Axis", SPT_BOOL},
    {"TalPowerAdjust", SPT_FLOAT4},
    {"TalAdjustPercent", SPT_FLOAT19},
    {"ExternalCommType", SPT_INT5},
    {"ModbusUserFunction", SPT_INT5},
    {"SmartSerialClient", SPT_HOST},
    {"EnableAbortInput", SPT_BOOL},
    {"BannerAngle", SPT_INT5},
    {"BannerAngleAdjust", SPT_FLOAT4},
    {"WorkingDistance", SPT_FLOAT6},
    {"BitmapLaserDelay", SPT_INT5},
    {"EthernetSerialClient", SPT_HOST},
    {"EnableHeadReadyOutput", SPT_BOOL},
};

// Counted here because the header declares the array without a size, so sizeof cannot be applied
// to it elsewhere.
const int g_nSysParamTypes = sizeof(g_SysParamTypes) / sizeof(g_SysParamTypes[0]);
// Adding or removing a record must change this number too. It checks the count alone, not names or
// types.
static_assert(sizeof(g_SysParamTypes) / sizeof(g_SysParamTypes[0]) == 70, "one record per key the program reads");

namespace {

// The serial server and the Ethernet-serial converter share one address on
// the head's default network; a desk head keeps to its own machine.
const char kHeadSerialServerAddress[] = "192.168.100.10";
const char kDeskSerialServerAddress[] = "127.0.0.1";
// Where the default text below takes that address.
const char kSerialServerField[] = "@SERIAL_SERVER@";

// The first line needs its 12-byte layout: WriteCRC stamps bytes 1 to 10 of it, and
// EnsureCheckLine copies it in front of a text that has no check line. The last line needs its
// newline as well, since SplitLines drops whatever follows the final one. Number values must be
// readable, because TakeRefusedNumber does not check the conversion of a default.
const char kDefaultSysParamsTemplate[] =
    "#0x00000000#Config file for talvex, with CRC check\n"
    "#Called by talvexmarker and various scripts to setup configuration\n"
    "#The names are CASE SENSITIVE!!\n"
    "#Ethernet Configuration\n"
    "\tTalUseDHCP=0\n"
    "\tTalIpAddress=192.168.100.100\n"
    "\tTalIpMask=255.255.255.0\n"
    "\tTalIpBroadcast=255.255.255.255\n"
    "\tTalIpGateway=255.255.255.255\n"
    "\tTalIpDns1=255.255.255.255\n"
    "\tTalIpDns2=255.255.255.255\n"
    "#Webserver Configuration\n"
    "\t\n"
    "#Tracking Configuration\n"
    "\tEncoderResolution=11.90\n"
    "\tInvertEncoderDirection=0\n"
    "\tRisingEdgePartSense=1\n"
    "\tSensorDistance=3.1\n"
    "\tQuadEncoder=1\n"
    "\tUseEncoderless=0\n"
    "\tInternalPartTrigger=0\n"
    "\tExternalTrigger=0\n"
    "#part_pitch is in inches/second for tracking with no part sense\n"
    "\tPartPitch=4.8\n"
    "#line_velocity is in inches/second for encoderless tracking\n"
    "\tLineSpeed=10.3\n"
    "#motion_sine and motion_cosine combine to return MotionVector\n"
    "\tmotion_sine=-1.0\n"
    "\tmotion_cosine=0\n"
    "\tBannerAngle=3\n"
    "\tBannerAngleAdjust=0.0\n"
    "\t\n"
    "#Lens index: unknown=255, 80mm=6, 125mm=5, 200mm=2, 370mm=4, 125mm HP=7\n"
    "\tTalLens=2\n"
    "\tObjectName=Talvex%d\n"
    "\tKeyboardLocked=0\n"
    "\tStartUpDrawing=/\n"
    "\tMarkOnStart=0\n"
    "\t\n"
    "#Standalone Properties\n"
    "\tStandaloneMode=0\n"
    "\tUseControlFile=0\n"
    "\tClearingMarkSessionStart=0\n"
    "\tClearingMarkInterval=0\n"
    "\tTalMarkLogLevel=2\n"
    "\t\n"
    "#Temperature Sensor\n"
    "\tTalTempSensor=0\n"
    "\t\n"
    "#IP security\n"
    "\tTalSecurityPW=murl\n"
    "\tTalUseSecurity=0\n"
    "\tTalIpRange0=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange1=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange2=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange3=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange4=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange5=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange6=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange7=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange8=0.0.0.0/0.0.0.0\n"
    "\tTalIpRange9=0.0.0.0/0.0.0.0\n"
    "\t\n"
    "#Network support\n"
    "\tTalShareUser=guest\n"
    "\tTalSharePassword=murl\n"
    "\tTalShareServer=\n"
    "\tTalShareName=\n"
    "\tTalShareDomain=\n"
    "\tTalShareReadOnly=0\n"
    "\t\n"
    "#User Defined\n"
    "\tBitmapLaserDelay=200\n"
    "\tTalAdjustPercent=100.0000\n"
    "\tTalPowerAdjust=1.0000\n"
    "\tUserFieldWidth=134.0000\n"
    "\tUserFieldHeight=165.0000\n"
    "\tWorkingDistance=7.8740\n"
    "\t\n"
    "#External Comms\n"
    "\tExternalCommType=0\n"
    "\tModbusUserFunction=67\n"
    "\tSmartSerialClient=@SERIAL_SERVER@\n"
    "\tEthernetSerialClient=@SERIAL_SERVER@\n"
    "\t\n"
    "\t\n"
    "\tEnableAbortInput=0\n"
    "\tEnableHeadReadyOutput=0\n"
    "#New Additions\n"
    "#The program does not have the capability to inject new config paramaters\n"
    "#under the different commented sections.  It is appended to the End of File\n";

std::string BuildDefaultText()
{
    std::string text = kDefaultSysParamsTemplate;
    const std::string field = kSerialServerField;
    // The search resumes where the address was just put in, which ends only because neither
    // address contains the marker. Two lines are filled this way, SmartSerialClient and
    // EthernetSerialClient.
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at))
        text.replace(at, field.size(), SerialServerAddress());
    return text;
}

}  // namespace

const char* SerialServerAddress() { return IsDeskHead() ? kDeskSerialServerAddress : kHeadSerialServerAddress; }

const std::string& DefaultSysParamsText()
{
    // A local static is built once, even when threads race for the first call, and the returned
    // reference stays valid until the program exits.
    static const std::string s_Text = BuildDefaultText();
    return s_Text;
}

// The first matching line wins. A line with nothing after '=', such as TalShareServer, gives true
// and an empty text; a key without a line, such as UseFixedPartPitch, gives false and leaves
// *pText alone.
bool DefaultValueText(std::string_view key, std::string* pText)
{
    const std::string& text = DefaultSysParamsText();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // On a line holding just a tab this stops at the newline, so start equals end and the line
        // is passed over.
        size_t start = text.find_first_not_of('\t', at);
        // The '=' must follow the key directly: "TalIpRange" also fits the start of
        // "TalIpRange0=", but the next character is '0'. For "TalLens=2" the key is 7 long, so the
        // value starts at start + 8 and its length is 9 - 7 - 1 = 1.
        if (start < end && text.compare(start, key.size(), key) == 0 && start + key.size() < end &&
            text[start + key.size()] == '=') {
            *pText = text.substr(start + key.size() + 1, end - start - key.size() - 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}
