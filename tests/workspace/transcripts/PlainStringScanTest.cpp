#include "workspace/transcripts/PlainStringScan.h"

#include <gtest/gtest.h>

#include <string>

using namespace pontavo;

namespace {

// Every stopping byte at every offset of strings long enough to pass through each vector
// width and the byte loop behind it; bytes next to the stopping ones never stop.
TEST(PlainStringScanTest, StopsAtTheFirstQuoteBackslashOrNonPrintableByte) {
    const std::string plain = "\x20~aZ09+/=";
    for (const int stop : {0x00, 0x1F, 0x7F, 0x80, 0xC3, 0xFF, int('"'), int('\\')}) {
        for (size_t length = 0; length <= 200; ++length) {
            std::string text(length, 'A');
            for (size_t i = 0; i < length; ++i) text[i] = plain[i % plain.size()];
            ASSERT_EQ(plainStringEnd(text.data(), text.data() + length), text.data() + length) << length;
            for (size_t at = 0; at < length; ++at) {
                std::string stopped = text;
                stopped[at] = static_cast<char>(stop);
                if (at + 1 < length) stopped[at + 1] = static_cast<char>(stop); // the first one counts
                ASSERT_EQ(plainStringEnd(stopped.data(), stopped.data() + length) - stopped.data(),
                          static_cast<std::ptrdiff_t>(at))
                    << "byte " << stop << " at " << at << " of " << length;
            }
        }
    }
}

} // namespace
