// Parameter tables (PARAM_MAGIC_NUM) from either channel: get, set and the
// type query of any other code. Every entry is checked against the table
// before it is read; the walk stops at the first that does not fit.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataParser.h"
#include "Log.h"
#include "MarkEngine.h"
#include "MarkLogFile.h"
#include "SysParams.h"

namespace {

// The largest total a reply may reach, since its header carries the total in 16 bits;
// AnswerParamGet stops adding entries before it would pass this.
enum { PARAM_TABLE_MAX = 0xFFFF };

struct SParamEntry {
    int offset;   // of the entry's head in the table
    int size;     // the entry's own size field
    int type;
    // Points into the table and is not a copy, so an entry is good only while its table lives.
    // NextEntry has found the NUL behind it, so it also prints as a C string.
    const char* name;
    int nameLength;
    int valueAt;  // first byte after the name's NUL
};

// The entry at *pOffset; false ends the walk: an entry under 5 bytes, one
// past the table's total, or a name without its NUL inside the entry.
bool NextEntry(const unsigned char* pTable, int total, int* pOffset, SParamEntry* pEntry)
{
    const int at = *pOffset;
    // The head must lie inside the table before its size field is read.
    if (at + PARAM_ENTRY_HEADER_SIZE > total)
        return false;
    const int size = static_cast<int>(GetU16(pTable + at));
    // The smallest entry is a head of 4 bytes and the NUL of an empty name. A size of 0 is refused
    // here too, so each accepted entry moves the walk forward and it cannot stand still.
    if (size < PARAM_ENTRY_HEADER_SIZE + 1 || at + size > total)
        return false;
    const unsigned char* name = pTable + at + PARAM_ENTRY_HEADER_SIZE;
    // The search ends with the entry, so a name without its NUL cannot run on into the next entry
    // or past the table.
    const void* nul = memchr(name, 0, static_cast<size_t>(size - PARAM_ENTRY_HEADER_SIZE));
    if (!nul)
        return false;
    pEntry->offset = at;
    pEntry->size = size;
    pEntry->type = static_cast<int>(GetU16(pTable + at + 2));
    pEntry->name = reinterpret_cast<const char*>(name);
    pEntry->nameLength = static_cast<int>(static_cast<const unsigned char*>(nul) - name);
    pEntry->valueAt = at + PARAM_ENTRY_HEADER_SIZE + pEntry->nameLength + 1;
    *pOffset = at + size;
    return true;
}

// What is left of the entry behind the name's NUL. An entry at 20 with size 12 and the name "abc"
// has its name at 24, the NUL at 27 and valueAt 28, which leaves 20 + 12 - 28 = 4 bytes. It is 0
// for an entry that ends with its name, and not negative after NextEntry.
int ValueBytesOf(const SParamEntry& e) { return e.offset + e.size - e.valueAt; }

bool IsIntParamType(int type)
{
    return type == PARAM_TYPE_BOOL || type == PARAM_TYPE_INT || type == PARAM_TYPE_INT2;
}

// The types whose value layout the code below knows. A get still answers any other type, a set
// passes over it, and a query stores no value under it.
bool IsKnownParamType(int type)
{
    return IsIntParamType(type) || IsParamFloatType(type) || IsParamTextType(type) || type == PARAM_TYPE_IP_RANGE ||
           type == PARAM_TYPE_IPV4;
}

// One value of a get reply, read from the store once.
struct SParamValue {
    // Room for the widest value that is not text, the two words of an IP range; the other kinds
    // fill the first four bytes.
    unsigned char words[8];
    int width;
    CString text;
    bool bText;
};

// A failed lookup is not reported as an error: the reply carries a stand-by value of the same
// kind, so each entry asked for keeps its place in the answer.
SParamValue ReadParamValue(CSysParams* pParams, const SParamEntry& e)
{
    SParamValue v{};
    v.width = 4;
    const CString name(e.name, e.nameLength);
    if (IsIntParamType(e.type)) {
        int value = -1;
        // Set again after a failure, so the reply does not depend on what the getter left in the
        // variable.
        if (pParams->GetValue(name, &value) != SYSPARAM_OK)
            value = -1;
        PutU32(v.words, static_cast<uint32_t>(value));
    } else if (IsParamFloatType(e.type)) {
        float value = -1.0f;
        if (pParams->GetValue(name, &value) != SYSPARAM_OK)
            value = -1.0f;
        PutF32(v.words, value);
    } else if (IsParamTextType(e.type)) {
        v.bText = true;
        // The secret test follows a successful read: a secret that is stored goes out as the mask,
        // while one that cannot be read answers "NUL" like any other text.
        if (pParams->GetValue(name, v.text) != SYSPARAM_OK)
            v.text = "NUL";
        else if (CSysParams::IsSecretKey(std::string_view(e.name, static_cast<size_t>(e.nameLength))))
            v.text = SYSPARAM_SECRET_MASK;
        // One more than the text for its NUL, so "abc" takes 4 bytes.
        v.width = v.text.m_iLength + 1;
    } else if (e.type == PARAM_TYPE_IP_RANGE) {
        unsigned range[2] = {0, 0};
        if (pParams->GetIPRange(name, range) != SYSPARAM_OK)
            range[0] = range[1] = 0;
        // Copied in the machine's own byte order, the way SetParamEntries takes a range back.
        memcpy(v.words, range, sizeof(range));
        v.width = 8;
    } else if (e.type == PARAM_TYPE_IPV4) {
        unsigned long address = 0;
        if (pParams->GetIPValue(name, &address) != SYSPARAM_OK)
            address = 0;
        PutU32(v.words, static_cast<uint32_t>(address));
    } else {
        PutU32(v.words, 0xFFFFFFFFu);
    }
    return v;
}

}  // namespace

// Returns 1, except for a get whose reply could not be allocated, which returns 0. The walk of a
// set or query runs with saving inhibited, and the inhibition is lifted before a get is answered
// or a set is applied.
int CDataParser::HandleParams(unsigned char* pTable, int bFromMain)
{
    const SParamHeader header = DecodeParamHeader(pTable);
    m_pSysParams->InhibitSave(true, true);
    if (header.code == PARAM_CODE_SET)
        SetParamEntries(pTable);
    else if (header.code != PARAM_CODE_GET)
        QueryParamEntries(pTable);
    m_pSysParams->InhibitSave(false, bFromMain != 0);
    if (header.code == PARAM_CODE_GET)
        return AnswerParamGet(pTable);
    // The new settings are applied before the echo, so they are in force when the host hears back.
    // The echo is the request's own table, in which SetParamEntries has marked the refused
    // entries.
    if (header.code == PARAM_CODE_SET) {
        ApplyParamSettings();
        Send(pTable, header.totalBytes, 0, 0);
    }
    return 1;
}

// Works in two passes: the first reads the values and adds up the size, the second writes the
// reply. The second must use the kept values, because a text read again could have grown past the
// space allocated for it.
int CDataParser::AnswerParamGet(const unsigned char* pTable)
{
    const SParamHeader header = DecodeParamHeader(pTable);
    std::vector<SParamEntry> entries;
    std::vector<SParamValue> values;
    int offset = PARAM_HEADER_SIZE;
    long replySize = PARAM_HEADER_SIZE;
    SParamEntry e{};
    // The walk ends at the announced count or at the first entry that does not fit, whichever
    // comes first.
    for (int i = 0; i < header.entries && NextEntry(pTable, header.totalBytes, &offset, &e); ++i) {
        // Only logged: ReadParamValue answers such an entry with four bytes of 0xFF.
        if (!IsKnownParamType(e.type)) {
            LogStdout("Unknown type:%d, size:%d, name:%s\n", e.type, e.size, e.name);
            LogStdout("numEntries:%d, i:%d\n", header.entries, i);
        }
        SParamValue v = ReadParamValue(m_pSysParams, e);
        // Head, name, NUL and value: an integer named "abc" adds 4 + 3 + 1 + 4 = 12 bytes.
        const long grown = replySize + PARAM_ENTRY_HEADER_SIZE + e.nameLength + 1 + v.width;
        if (grown > PARAM_TABLE_MAX)
            break;  // the reply's total must fit its 16-bit field
        replySize = grown;
        entries.push_back(e);
        values.push_back(v);
    }
    // The zeroed block supplies the NULs behind names and texts, which the copies below leave out.
    // The 4 extra bytes are not counted in the total sent.
    unsigned char* reply = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(replySize) + 4));
    if (!reply) {
        LogStdout("pNewBuf Bad\n");
        return 0;
    }
    // The count is of the entries answered, which may be fewer than the request announced.
    EncodeParamHeader(reply, SParamHeader{header.code, static_cast<uint16_t>(entries.size()),
                                          static_cast<uint16_t>(replySize)});
    int at = PARAM_HEADER_SIZE;
    for (size_t i = 0; i < entries.size(); ++i) {
        const SParamEntry& re = entries[i];
        const SParamValue& v = values[i];
        const int size = PARAM_ENTRY_HEADER_SIZE + re.nameLength + 1 + v.width;
        PutU16(reply + at, static_cast<uint32_t>(size));
        PutU16(reply + at + 2, static_cast<uint32_t>(re.type));
        memcpy(reply + at + PARAM_ENTRY_HEADER_SIZE, re.name, static_cast<size_t>(re.nameLength));
        unsigned char* value = reply + at + PARAM_ENTRY_HEADER_SIZE + re.nameLength + 1;
        if (v.bText)
            memcpy(value, v.text.m_pData, static_cast<size_t>(v.text.m_iLength));
        else
            memcpy(value, v.words, static_cast<size_t>(v.width));
        at += size;
    }
    if (!m_pWriteCB)
        LogStdout("m_pWriteCB is NULL!\n");
    Send(reply, static_cast<int>(replySize), 0, 0);
    free(reply);
    return 1;
}

// A value the entry does not hold in full is not stored: the entry's type
// becomes 0, as for a refused one.
void CDataParser::SetParamEntries(unsigned char* pTable)
{
    const SParamHeader header = DecodeParamHeader(pTable);
    int offset = PARAM_HEADER_SIZE;
    SParamEntry e{};
    for (int i = 0; i < header.entries && NextEntry(pTable, header.totalBytes, &offset, &e); ++i) {
        // Left as it is: the type keeps its number in the echo, unlike a refused entry's.
        if (!IsKnownParamType(e.type))
            continue;
        const int have = ValueBytesOf(e);
        const unsigned char* value = pTable + e.valueAt;
        // An IP range needs two words, other plain values one. A text needs its NUL inside the
        // entry instead, so an empty text fits in a single byte.
        bool bFits = have >= (e.type == PARAM_TYPE_IP_RANGE ? 8 : 4);
        if (IsParamTextType(e.type))
            bFits = have > 0 && memchr(value, 0, static_cast<size_t>(have)) != nullptr;
        int ok = 0;
        if (bFits) {
            // The value follows a name of any length and may start at an odd address, so it is
            // copied into aligned words before the store gets a pointer to it.
            unsigned words[2] = {0, 0};
            if (!IsParamTextType(e.type))
                memcpy(words, value, e.type == PARAM_TYPE_IP_RANGE ? 8 : 4);
            const void* pValue = IsParamTextType(e.type) ? static_cast<const void*>(value) : words;
            ok = m_pSysParams->SetValue(CString(e.name, e.nameLength), e.type, pValue);
        }
        // Covers both a value that did not fit and one the store refused. Changing the type in
        // place does not disturb the walk, which goes by the sizes.
        if (!ok)
            PutU16(pTable + e.offset + 2, PARAM_TYPE_NONE);
    }
}

// Any other code asks the store's type of every name. Entries come back as
// head and name only; a value the entry carries is stored with that type.
void CDataParser::QueryParamEntries(const unsigned char* pTable)
{
    const SParamHeader header = DecodeParamHeader(pTable);
    // Space for the header comes first; it is filled in last, when count and total are known.
    std::vector<unsigned char> reply(PARAM_HEADER_SIZE, 0);
    int offset = PARAM_HEADER_SIZE;
    int count = 0;
    SParamEntry e{};
    for (int i = 0; i < header.entries && NextEntry(pTable, header.totalBytes, &offset, &e); ++i) {
        const CString name(e.name, e.nameLength);
        // The store's type decides how the value is read; the type written in the entry is
        // ignored.
        int type = m_pSysParams->GetRawValue(name).iType;
        const int have = ValueBytesOf(e);
        const unsigned char* value = pTable + e.valueAt;
        if (IsKnownParamType(type) && have > 0) {
            const bool bText = IsParamTextType(type);
            const int width = type == PARAM_TYPE_IP_RANGE ? 8 : 4;
            // A value that does not fit is passed over and the store's type still goes back. Only
            // a refusal by the store turns the answer into PARAM_TYPE_NONE.
            if (bText ? memchr(value, 0, static_cast<size_t>(have)) != nullptr : have >= width) {
                unsigned words[2] = {0, 0};
                if (!bText)
                    memcpy(words, value, static_cast<size_t>(width));
                if (!m_pSysParams->SetValue(name, type, bText ? static_cast<const void*>(value) : words))
                    type = PARAM_TYPE_NONE;
            }
        }
        // Kept as an index, because the resize may move the bytes.
        const size_t at = reply.size();
        reply.resize(at + PARAM_ENTRY_HEADER_SIZE + static_cast<size_t>(e.nameLength) + 1, 0);
        PutU16(&reply[at], static_cast<uint32_t>(e.nameLength + PARAM_ENTRY_HEADER_SIZE + 1));
        PutU16(&reply[at + 2], static_cast<uint32_t>(type));
        memcpy(&reply[at + PARAM_ENTRY_HEADER_SIZE], e.name, static_cast<size_t>(e.nameLength));
        ++count;
    }
    reply.resize(reply.size() + 4, 0);
    // The 4 spare bytes are left out. A returned entry is no longer than the one it answers, so
    // the total needs no limit check like that of a get.
    const int total = static_cast<int>(reply.size()) - 4;
    EncodeParamHeader(reply.data(), SParamHeader{header.code, static_cast<uint16_t>(count), static_cast<uint16_t>(total)});
    Send(reply.data(), total, 0, 0);
}

// Read at start-up and again after every set.
void CDataParser::ApplyMarkSettings()
{
    int standalone = 0;
    // A missing key means not standalone. The value goes to the parser, the global and the engine
    // together, so that the three agree.
    if (m_pSysParams->GetValue("StandaloneMode", &standalone) != SYSPARAM_OK)
        standalone = 0;
    m_bStandalone = standalone;
    g_StandaloneMode = standalone;
    if (m_pMarkEngine)
        m_pMarkEngine->SetStandalone(standalone);
    int interval = 0;
    // Unlike the other settings this one has no default: without the key the engine keeps the
    // interval it has.
    if (m_pMarkEngine && m_pSysParams->GetValue("ClearingMarkInterval", &interval) == SYSPARAM_OK)
        m_pMarkEngine->SetClearingMarkInterval(interval);
    int level = 2;
    if (m_pSysParams->GetValue("TalMarkLogLevel", &level) != SYSPARAM_OK)
        level = 2;
    if (g_pMarkLog)
        g_pMarkLog->SetLogLevel(level);
}

// The settings that take effect at once after a set.
void CDataParser::ApplyParamSettings()
{
    m_pSysParams->ApplyNetworkShare(false);
    ApplyMarkSettings();
    int commType = 0;
    // With 0 an abort input in standalone mode sends the host no report; AbortStandaloneFromInput
    // asks for a value above 0.
    if (m_pSysParams->GetValue("ExternalCommType", &commType) != SYSPARAM_OK)
        commType = 0;
    g_ExternalCommType = commType;
    int function = DEFAULT_MODBUS_USER_FUNCTION;
    if (m_pSysParams->GetValue("ModbusUserFunction", &function) != SYSPARAM_OK)
        function = DEFAULT_MODBUS_USER_FUNCTION;
    g_ModbusUserFunction = function;
}
