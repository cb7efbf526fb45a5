// The holders of one masked PIN character. A CProtectedPIN owns a list of
// them; the card-type module for v3.4 keys receives the same objects, so the
// virtual operations keep their order.
#pragma once

/// One masked PIN character; every holder wipes what it holds when destroyed.
class COPChar
{
public:
    static constexpr unsigned long kRecordSize = 257; ///< bytes of one serial record

    /// Stores the masked character @p c.
    virtual void SetChar(unsigned char c) = 0;
    /// The stored masked character.
    virtual unsigned char GetChar() = 0;
    /// Writes the 257-byte record to @p out; returns 257.
    virtual unsigned long Serialize(unsigned char* out) = 0;
    /**
     * @brief Reads a 257-byte record: the character is at in[in[0] + 1].
     * @retval 1 read.
     * @retval 0 @p len is under 257 (nothing changed).
     */
    virtual unsigned long Unserialize(unsigned char* in, unsigned long len) = 0;
    virtual ~COPChar() = default;
};

/// A masked character hidden at a random non-zero place of 256 random bytes
/// (drawn through the bound KQA_Random). Record: the place, then the bytes.
class CProtectedChar : public COPChar
{
public:
    CProtectedChar();                         ///< zeroed bytes, place 0 (before Unserialize)
    explicit CProtectedChar(unsigned char c); ///< SetChar(c)
    ~CProtectedChar() override;               ///< wipes the bytes
    CProtectedChar(const CProtectedChar&) = delete;
    CProtectedChar& operator=(const CProtectedChar&) = delete;

    void SetChar(unsigned char c) override;
    unsigned char GetChar() override;
    unsigned long Serialize(unsigned char* out) override;
    unsigned long Unserialize(unsigned char* in, unsigned long len) override;

protected:
    static constexpr unsigned kBufferSize = 256;
    unsigned char* m_buffer;        ///< kBufferSize bytes, owned
    unsigned char m_position = 0;   ///< index of the masked character in m_buffer
};

/// One masked character byte. Record: 0, the character, 255 random bytes.
class CSimpleChar : public COPChar
{
public:
    explicit CSimpleChar(unsigned char c = 0) : m_char(c) {}
    ~CSimpleChar() override;        ///< wipes the character
    CSimpleChar(const CSimpleChar&) = delete;
    CSimpleChar& operator=(const CSimpleChar&) = delete;

    void SetChar(unsigned char c) override { m_char = c; }
    unsigned char GetChar() override { return m_char; }
    unsigned long Serialize(unsigned char* out) override;
    unsigned long Unserialize(unsigned char* in, unsigned long len) override;

protected:
    volatile unsigned char m_char;
};
