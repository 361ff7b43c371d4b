// The settings a fresh desk root starts with: "Key=Value" words separated by
// blanks (TALVEX_SETTINGS of the run command), written into the root's
// configuration file by the store itself, before any program runs on it.
#pragma once

#include <string>
#include <vector>

class CSysParams;

class CDeskSettings {
public:
    explicit CDeskSettings(CSysParams& store);
    // False, after one line naming the word or the key, at the first word
    // that is no Key=Value, names no setting of the file, or whose value the
    // store refuses; nothing is saved then.
    bool Apply(const std::string& text);
    // Writes the file; false after a line when it cannot be replaced.
    bool Save();
    // "Key=Value ..." as stored, secrets masked.
    std::string Summary() const;

private:
    bool ApplyWord(const std::string& word, int index);

    CSysParams& m_Store;
    std::vector<std::string> m_Keys;  // the keys set, in order
};
