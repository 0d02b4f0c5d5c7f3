// The Adler-32 sums of the zlib framing as a pure function, held against the
// system zlib's: lengths around the 16-byte blocks and the 5552-byte runs,
// data that drives both sums to their largest values, and any split of the
// data into two calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "framing.h"

// The sums with 16-byte blocks, and with 32-byte ones where this processor
// has them: lengths around both block sizes as well.
TEST(Framing, AdlerMatchesZlib)
{
    std::mt19937 random(11);
    std::vector<uint8_t> noise(40000), ones(40000, 0xFF);
    for (uint8_t& byte : noise) byte = uint8_t(random());
    for (bool wide : {false, true}) {
        if (wide && !adler32_wide_supported()) continue;
        for (const std::vector<uint8_t>* data : {&noise, &ones}) {
            for (uint32_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 5551u, 5552u, 5553u, 5552u * 3 + 9,
                                    40000u}) {
                SCOPED_TRACE(testing::Message() << "length " << length << (data == &ones ? ", all 0xFF" : "")
                                                << (wide ? ", 32-byte blocks" : ""));
                const uint32_t expected = uint32_t(adler32(1, data->data(), length));
                EXPECT_EQ(adler32_accumulate_with(wide, 1, data->data(), length), expected);
                for (uint32_t split : {length / 3, length / 2 + 1}) {
                    if (split > length) continue;
                    uint32_t sums = adler32_accumulate_with(wide, 1, data->data(), split);
                    EXPECT_EQ(adler32_accumulate_with(wide, sums, data->data() + split, length - split), expected);
                }
            }
        }
    }
}
