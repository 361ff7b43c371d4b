/*
 * Clears the validity word on destruction and sends failed invariants to the system log.
 */
#include "CMyObject.h"

#include "Log.h"

CMyObject::~CMyObject() { m_iMagicNumber = 0; }

void ReportAssert(const char* condition, const char* message, const char* file, int line)
{
    LogSyslog(LOG_ERR, "Assert Fired %s, with Message:%s, in File:%s,Line:%d", condition, message, file, line);
}
