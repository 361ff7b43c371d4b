// The configuration store's built-in knowledge: the type of every key the
// program uses, and the text that stands in for a missing or broken file.
#pragma once

#include <string>
#include <string_view>

struct SSysParamType {
    const char* pszName;
    int iType;
};

extern const SSysParamType g_SysParamTypes[];
extern const int g_nSysParamTypes;

// The built-in address of the serial servers (SmartSerialClient,
// EthernetSerialClient): the installation's converter on the head, a
// loopback address on a desk head.
const char* SerialServerAddress();
// The text that stands in for a missing or broken file, with this head's
// serial server address.
const std::string& DefaultSysParamsText();
// The value text a key's line of the default text holds; false when the
// default text has no line for it.
bool DefaultValueText(std::string_view key, std::string* pText);
