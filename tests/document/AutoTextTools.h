// What the auto-text tests share: a small text kind of the tests' own
// derived from the auto-text base, the clock set through sim/clock in a
// chosen time zone, and the lines the mark log stored and sent.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "DocumentLoader.h"
#include "PropertyIds.h"
#include "SystemClock.h"
#include "TextFeature.h"

// Draws record the working text; TextCaption is its text property, as the
// line reader of type 3 sets it.
class CAutoTextProbe : public CTextFeatureEntity {
public:
    explicit CAutoTextProbe(const char* name, const char* word = "Text") : m_pszWord(word)
    {
        m_iEntityType = ENTITY_TYPE_TEXT;
        m_strObjectName = name;
        m_dwFlags |= ENTITY_MARK_OBJECT;
    }
    BOOL WriteEntity(CArchive&) const override { return FALSE; }
    BOOL ReadEntity(CArchive&) override { return FALSE; }
    int DrawTranslated() override
    {
        m_Draws.push_back(m_strText.m_pData ? m_strText.m_pData : "");
        return 0;
    }
    void Translate(const tagFPOINT&) override {}
    BOOL SetProperty(const CString& name, const CString& value) override
    {
        if (CTextFeatureEntity::SetProperty(name, value))
            return TRUE;
        if (name != "TextCaption")
            return FALSE;
        m_strText = value;
        return TRUE;
    }
    CString GetProperty(const CString& name) override
    {
        return name == "TextCaption" ? m_strText : CTextFeatureEntity::GetProperty(name);
    }
    std::string Text() const { return m_strText.m_pData ? m_strText.m_pData : ""; }
    std::string Prop(const char* name)
    {
        CString v = GetProperty(name);
        return v.m_pData ? v.m_pData : "";
    }

    std::vector<std::string> m_Draws;
    tagFBOX m_Box = {0, 0, 0, 0};

protected:
    const char* GetPropertyWord() const override { return m_pszWord; }
    tagFBOX GetAnchorBox() const override { return m_Box; }

private:
    const char* m_pszWord;
};

inline void SetTimeZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// A local time of the current zone.
inline time_t Local(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

inline std::string LocalText(time_t t)
{
    struct tm n;
    localtime_r(&t, &n);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &n);
    return buf;
}

// The desk clock runs on from here.
inline void SetClock(time_t t) { SetSystemClock(t); }

inline bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

inline int Count(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}
