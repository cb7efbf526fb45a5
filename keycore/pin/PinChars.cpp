#include "keycore/pin/PinChars.h"

#include "common/algfun.h"

#include <cstring>
#include <strings.h>

namespace {

/// Random bytes through the bound algorithm library; zeros when it fails or
/// is not bound, so that a record never carries stale memory.
void randomBytes(unsigned char* buf, unsigned long len)
{
    if (KQA_Random == nullptr || KQA_Random(buf, len) == 0)
        std::memset(buf, 0, len);
}

} // namespace

CProtectedChar::CProtectedChar() : m_buffer(new unsigned char[kBufferSize]())
{
}

CProtectedChar::CProtectedChar(unsigned char c) : CProtectedChar()
{
    SetChar(c);
}

CProtectedChar::~CProtectedChar()
{
    explicit_bzero(m_buffer, kBufferSize);
    delete[] m_buffer;
}

void CProtectedChar::SetChar(unsigned char c)
{
    randomBytes(m_buffer, kBufferSize);
    unsigned char position = 0;
    // Place 0 would coincide with a simple character's record. A failing
    // generator leaves zeros: stop rather than loop forever, at place 1.
    for (int tries = 0; position == 0 && tries < 1024; ++tries)
        randomBytes(&position, 1);
    m_position = position != 0 ? position : 1;
    m_buffer[m_position] = c;
}

unsigned char CProtectedChar::GetChar()
{
    return m_buffer[m_position];
}

unsigned long CProtectedChar::Serialize(unsigned char* out)
{
    out[0] = m_position;
    std::memcpy(out + 1, m_buffer, kBufferSize);
    return kRecordSize;
}

unsigned long CProtectedChar::Unserialize(unsigned char* in, unsigned long len)
{
    if (len < kRecordSize)
        return 0;
    m_position = in[0];
    std::memcpy(m_buffer, in + 1, kBufferSize);
    return 1;
}

CSimpleChar::~CSimpleChar()
{
    m_char = 0;
}

unsigned long CSimpleChar::Serialize(unsigned char* out)
{
    out[0] = 0;
    out[1] = m_char;
    randomBytes(out + 2, kRecordSize - 2);
    return kRecordSize;
}

unsigned long CSimpleChar::Unserialize(unsigned char* in, unsigned long len)
{
    if (len < kRecordSize)
        return 0;
    m_char = in[in[0] + 1];
    return 1;
}
