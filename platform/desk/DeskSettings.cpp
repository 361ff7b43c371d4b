/*
 * Turns a text of settings into values in the parameter store and remembers which keys it touched.
 * Apply must succeed before Save is called: words ahead of a refused one have already changed the
 * store in memory, and only skipping Save keeps them out of the file. Summary reads the values
 * back from the store, so it shows what was taken rather than what was typed.
 */
#include "DeskSettings.h"

#include <algorithm>
#include <sstream>

#include "Log.h"
#include "SysParams.h"

CDeskSettings::CDeskSettings(CSysParams& store) : m_Store(store) {}

bool CDeskSettings::Apply(const std::string& text)
{
    std::istringstream words(text);
    std::string word;
    // Words count from 1, since the number is all the user gets to find a malformed word by.
    for (int index = 1; words >> word; ++index)
        if (!ApplyWord(word, index))
            return false;
    return true;
}

bool CDeskSettings::ApplyWord(const std::string& word, int index)
{
    // The word itself is never shown: it may hold a secret.
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
        LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: word %d is not Key=Value", index);
        return false;
    }
    // The first '=' splits the word, so a value may hold more of them: "A=b=c" gives key "A" and
    // value "b=c". "A=" passes an empty value on to the store.
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    const SYSPARAM_VALUE known = m_Store.GetRawValue(key.c_str());
    if (known.iType != SPT_NONE && known.iLine < 0) {
        LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: %s is reported by the head, not set", key.c_str());
        return false;
    }
    // The store's own reader: the type is the one the file gives the key.
    const int result = m_Store.SetValueFromText(key.c_str(), CString(value.c_str()));
    if (result == SYSPARAM_NOT_FOUND && known.iType == SPT_NONE) {
        LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: %s is no setting of the configuration", key.c_str());
        return false;
    }
    // Anything but 1 is a refusal; the value is echoed only for keys that are not secret.
    if (result != 1) {
        if (CSysParams::IsSecretKey(key))
            LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: the value given for %s is refused", key.c_str());
        else
            LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: %s does not take \"%s\"", key.c_str(), value.c_str());
        return false;
    }
    // A key given twice is listed once, at its first place, and Summary shows the later value.
    if (std::find(m_Keys.begin(), m_Keys.end(), key) == m_Keys.end())
        m_Keys.push_back(key);
    return true;
}

bool CDeskSettings::Save()
{
    const int saved = m_Store.Save();
    if (saved < 0) {
        LogWrite(LOGTO_STDERR, LOG_ERR, "TALVEX_SETTINGS: the configuration file could not be written (%d)", saved);
        return false;
    }
    return true;
}

std::string CDeskSettings::Summary() const
{
    std::string summary;
    for (const std::string& key : m_Keys) {
        CString value;
        m_Store.GetValueAsText(key.c_str(), value);
        summary += (summary.empty() ? "" : " ") + key + "=" + (value.m_pData ? value.m_pData : "");
    }
    return summary;
}
