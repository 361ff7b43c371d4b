/*
 * Stores the urgent-data callback and reports whether one is set.
 */
#include "USBServer.h"

bool CUSBServer::SetUrgentCallback(UrgentDataCallbackFn callback)
{
    m_pfnUrgent = callback;
    return callback != nullptr;
}
