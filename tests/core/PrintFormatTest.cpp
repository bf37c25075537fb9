// The print formatter: each conversion, the flags and widths the driver's
// messages use, the 64-bit argument rule and the output limit.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "core/PrintFormat.h"

namespace {

// Runs the formatter through a va_list, so that the tables below can write each case as one
// expression. Output is limited to 255 characters plus the NUL; a longer expected text would come
// back cut.
std::string Format(const char *format, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, format);
  UINTN count = VorFormatString(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  // The returned count must leave out the NUL and match what is in the buffer. An early NUL or a
  // count of unwritten characters fails here, whichever test made the call.
  EXPECT_EQ(count, std::strlen(buffer));
  return std::string(buffer, count);
}

// The actual text is held as a std::string because the buffer it came from is gone once Format
// returns. It also makes EXPECT_EQ compare characters; two char pointers would be compared by
// address.
struct Case {
  const char *expected;
  std::string actual;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. A failure is reported at
// the line in this loop, so the row has to be found by its printed texts.
void ExpectAll(std::initializer_list<Case> cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(PrintFormat, Conversions) {
  // The null strings are cast to a char pointer because a bare nullptr would not carry that type
  // through the variadic call. 0x80000000 is the int whose magnitude, 2147483648, does not fit in
  // an int. An unknown conversion such as %q is printed as it stands.
  ExpectAll({
      {"[NvmeSmm]", Format("[%a]", "NvmeSmm")},
      {"ascii", Format("%s", "ascii")},
      {"<null string>", Format("%a", (const char *)nullptr)},
      {"<null string>", Format("%s", (const char *)nullptr)},
      {"ff FF", Format("%x %X", 0xFFu, 0xFFu)},
      {"-42 42", Format("%d %d", -42, 42)},
      {"4294967295", Format("%u", 0xFFFFFFFFu)},
      {"00000000DEADBEEF", Format("%p", (void *)0xDEADBEEFULL)},
      {"FFFF800012345678", Format("%p", (void *)0xFFFF800012345678ULL)},
      {"Z", Format("%c", 'Z')},
      {"100%", Format("100%%")},
      {"0", Format("%d", 0)},
      {"-2147483648", Format("%d", (int)0x80000000)},
      {"%q", Format("%q")},
  });
}

TEST(PrintFormat, FlagsAndWidths) {
  // The width counts the sign: -42 in %05d is the minus, two zeros and two digits. A negative
  // width taken from an argument means left-justify, so -5 pads 7 with four spaces on the right.
  // On a string the precision is a maximum, cutting abcdef to abc.
  ExpectAll({
      {"   42", Format("%5d", 42)},
      {"42   |", Format("%-5d|", 42)},
      {"00042", Format("%05d", 42)},
      {"-0042", Format("%05d", -42)},
      {"0000ABCD", Format("%08X", 0xABCDu)},
      {"   ab", Format("%5a", "ab")},
      {"ab   |", Format("%-5a|", "ab")},
      {"    7", Format("%*d", 5, 7)},
      {"7    |", Format("%*d|", -5, 7)},
      {"abc", Format("%.3a", "abcdef")},
      {"Access Denied", Format("%r", EFI_ACCESS_DENIED)},
      {"  Success", Format("%9r", EFI_SUCCESS)},
  });
}

// A precision is the fewest digits of a number: zeros go in after the sign,
// a width pads around them with spaces, and the '0' flag gives way to it.
// %p always shows 16 digits, leading zeros included.
TEST(PrintFormat, PrecisionAndZeroPadding) {
  ExpectAll({
      {"007", Format("%.3d", 7)},
      {"-007", Format("%.3d", -7)},
      {"12345", Format("%.3d", 12345)},
      {"  007", Format("%5.3d", 7)},
      {"007  |", Format("%-5.3d|", 7)},
      {"  007", Format("%05.3d", 7)},
      {"00a 00A", Format("%.3x %.3X", 0xAu, 0xAu)},
      {"0005", Format("%.*d", 4, 5)},
      {"0123456789ABCDEF", Format("%p", (void *)0x0123456789ABCDEFULL)},
      {"0FFFFFFFFFFFFFFF", Format("%p", (void *)0x0FFFFFFFFFFFFFFFULL)},
      {"0000000000000000", Format("%p", (void *)nullptr)},
  });
}

// Integers are taken as 64-bit slots and cut to 32 bits without 'l'/'ll':
// a 64-bit address printed with %x shows its low half, as the messages expect.
TEST(PrintFormat, SixtyFourBitArgumentRule) {
  // The upper half, 0x12, is not zero, so a conversion that fails to cut to 32 bits shows up as
  // extra leading digits.
  const UINT64 address = 0x0000001234ABCDEFULL;
  ExpectAll({
      {"34abcdef", Format("%x", address)},
      {"1234abcdef", Format("%lx", address)},
      {"1234ABCDEF", Format("%llX", address)},
      {"-1", Format("%d", (UINT64)0xFFFFFFFFULL)},
      {"4294967295", Format("%ld", (UINT64)0xFFFFFFFFULL)},
      {"-1", Format("%ld", (INT64)-1)},
      {"-9223372036854775808", Format("%lld", (INT64)INT64_MIN)},
      {"18446744073709551615", Format("%lu", (UINT64)UINT64_MAX)},
      {"34abcdef|7", Format("%x|%d", address, 7)},  // the following argument is not shifted
  });
}

// A status must match in full to get a name: 0xC000000000000002 has the low bits of EFIERR(2) but
// one more high bit set, so it prints as a number.
TEST(PrintFormat, StatusNames) {
  const struct {
    EFI_STATUS status;
    const char *name;
  } names[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
  };
  for (const auto &n : names) {
    EXPECT_EQ(Format("%r", n.status), n.name);
  }
  // Values without a name print as hexadecimal.
  ExpectAll({
      {"800000000000001D", Format("%r", EFIERR(29))},
      {"8000000000000063", Format("%r", EFIERR(0x63))},
      {"6", Format("%r", (EFI_STATUS)6)},
      {"C000000000000002", Format("%r", (EFI_STATUS)0xC000000000000002ULL)},
  });
}

TEST(PrintFormat, WritesAtMostSizeMinusOneAndNul) {
  // Size 1 has room for the NUL alone, size 9 is the exact fit for eight characters, and size 10
  // shows that spare room changes nothing.
  const struct {
    UINTN size;
    const char *text;
  } cases[] = {{1, ""}, {2, "a"}, {5, "abcd"}, {9, "abcdefgh"}, {10, "abcdefgh"}};
  for (const auto &c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // The count is of characters stored, not of those the full text would need as with snprintf:
    // size 5 gives 4, not 8.
    UINTN count = VorFormat(buffer, c.size, "%a", "abcdefgh");
    EXPECT_EQ(count, std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
    // Bytes from the stated size onward must still hold the filler, which does not occur in the
    // text.
    for (size_t i = c.size; i < sizeof(buffer); i++) {
      EXPECT_EQ(buffer[i], '#') << "byte " << i << " written with size " << c.size;
    }
  }
}

TEST(PrintFormat, SizeZeroWritesNothing) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(VorFormat(buffer, 0, "abc"), 0u);
  // With size 0 not even a NUL is written, so the comparison gives the length explicitly.
  EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST(PrintFormat, HugeWidthStopsAtTheBuffer) {
  char buffer[16];
  // The padding comes before the value, so it fills all 15 places and the digit is never reached.
  EXPECT_EQ(VorFormat(buffer, sizeof(buffer), "%*d", 0x7FFFFFFF, 1), 15u);
  // This width is too large for 32 bits, so reading its digits must not wrap to a small or
  // negative number.
  EXPECT_EQ(VorFormat(buffer, sizeof(buffer), "%999999999999a", "x"), 15u);
  EXPECT_EQ(std::string(buffer), std::string(15, ' '));
}

}  // namespace
