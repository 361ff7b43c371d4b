// Base of the library classes: a validity word that holds MYOBJECT_MAGIC
// while the object is alive.
#pragma once

enum { MYOBJECT_MAGIC = 0x12345678 };

class CMyObject {
public:
    CMyObject() : m_iMagicNumber(MYOBJECT_MAGIC) {}
    CMyObject(const CMyObject&) : m_iMagicNumber(MYOBJECT_MAGIC) {}
    CMyObject& operator=(const CMyObject&) { return *this; }
    virtual ~CMyObject();
    virtual void AssertValid() const = 0;

    int m_iMagicNumber;
};

// Logs one failed invariant in the system's assert line; never stops the program.
void ReportAssert(const char* condition, const char* message, const char* file, int line);
