#pragma once
// Deterministic hostile inputs for the robustness tests: realistic seeds cut at every length,
// seeds with bytes flipped, inserted, deleted or spliced, seeds with a huge chunk dropped in
// (deep nesting, long numbers, long strings, invalid UTF-8, NULs), and plain random bytes.
// The generator has a fixed seed and takes no distribution from the standard library (their
// output differs between library vendors), so every run and every machine sees the same
// inputs and a failure names the case number that reproduces it.

#include "base/concat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::test {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80                 ? 1
                     : c >= 0xc2 && c <= 0xdf ? 2
                     : c >= 0xe0 && c <= 0xef ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
        if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
            (c == 0xf4 && c1 > 0x8f))
            return false;
        i += len;
    }
    return true;
}

class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    // A number in [0, n); n > 0.
    size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
    bool chance(size_t one_in) { return below(one_in) == 0; }

    // One to four edits of `seed`; `tokens` are texts of the input's own language to splice in.
    std::string mutate(std::string_view seed, const std::vector<std::string>& tokens = {}) {
        std::string s(seed);
        size_t edits = 1 + below(4);
        for (size_t e = 0; e < edits; ++e) edit(s, tokens);
        return s;
    }

    // Up to `max_len` bytes of any value, or of a few bytes that matter to parsers.
    std::string random_bytes(size_t max_len) {
        std::string s(below(max_len + 1), '\0');
        bool narrow = chance(2);
        for (char& c : s) c = narrow ? pick_special() : static_cast<char>(rng_());
        return s;
    }

    // `seed` with one huge chunk at a random place.
    std::string with_huge_chunk(std::string_view seed) {
        std::string s(seed);
        s.insert(below(s.size() + 1), huge_chunk());
        return s;
    }

private:
    char pick_special() {
        static constexpr char kSpecial[] =
            "\0\x01\x1f\x7f\x80\xbf\xc0\xc2\xe0\xed\xef\xf0\xf4\xf5\xff"
            " \t\n\r\"\\/.:%?#&=+-|[]{},0123456789eEnutlfa\xe2\x80\xa8";
        return kSpecial[below(sizeof kSpecial - 1)];
    }

    std::string huge_chunk() {
        switch (below(8)) {
            case 0: return std::string(100000, '[');
            case 1: return std::string(50000, '[') + std::string(50000, ']');
            case 2: {
                std::string s;
                for (int i = 0; i < 20000; ++i) s += "{\"a\":";
                return s;
            }
            case 3: return std::string(20000, '9');
            case 4: return concat("-", std::string(5000, '1'), ".5e+", std::string(5000, '9'));
            case 5: return std::string(300000, 'a');
            case 6: return std::string(5000, '\xff') + std::string(5000, '\xc3');
            default: return std::string(5000, '\0');
        }
    }

    void edit(std::string& s, const std::vector<std::string>& tokens) {
        size_t at = below(s.size() + 1);
        switch (below(tokens.empty() ? 7 : 9)) {
            case 0:  // flip one bit
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // overwrite with a byte that matters
                if (!s.empty()) s[below(s.size())] = pick_special();
                break;
            case 2:  // insert a few bytes
                for (size_t n = 1 + below(4); n > 0; --n) s.insert(at, 1, pick_special());
                break;
            case 3:  // delete a run
                if (at < s.size()) s.erase(at, 1 + below(std::min<size_t>(16, s.size() - at)));
                break;
            case 4:  // cut short
                s.resize(at);
                break;
            case 5: {  // copy a piece of the text somewhere else
                if (s.empty()) break;
                size_t from = below(s.size());
                std::string piece = s.substr(from, 1 + below(32));
                s.insert(below(s.size() + 1), piece);
                break;
            }
            case 6:  // repeat one byte many times
                if (!s.empty()) s.insert(at, 1 + below(2000), s[below(s.size())]);
                break;
            default:  // splice in a token of the input's language
                s.insert(at, tokens[below(tokens.size())]);
                break;
        }
    }

    std::mt19937_64 rng_;
};

// The texts of JSON itself that a campaign over a JSON format splices in (its marks, literals,
// a negative zero, a cut escape and a lone surrogate, escaped and raw), then `own`: the texts of
// that format.
inline std::vector<std::string> json_tokens(std::initializer_list<std::string> own) {
    std::vector<std::string> tokens = {"\"", "\\u", "\\ud800", "null", "true", "-0",          "[",
                                       "]",  "{",   "}",       ",",    ":",    "\xed\xa0\x80"};
    tokens.insert(tokens.end(), own);
    return tokens;
}

// Runs `check` on every input of a deterministic campaign over `seeds` and fails the test when
// any single input takes longer than `per_input` (a hang or a blow-up on some input). The time
// is the processor time the test's process spent on the input, not the time on the clock: on a
// machine with other builds beside the run, an input that takes milliseconds of work waited
// seconds for a processor, and that says nothing about the parser.
struct Campaign {
    uint64_t seed = 1;
    std::vector<std::string> seeds;
    std::vector<std::string> tokens;
    size_t mutations_per_seed = 2000;
    size_t huge_per_seed = 8;
    size_t random_inputs = 2000;
    size_t random_max_len = 256;
    size_t cut_every_length_below = 2048;  // seeds this short are cut at every length
    std::chrono::milliseconds per_input{3000};

    template <typename F>
    void run(F&& check) const {
        Mutator m(seed);
        size_t index = 0;
        std::chrono::milliseconds slowest{0};
        auto slowest_on_the_clock = std::chrono::steady_clock::duration::zero();
        std::string slowest_preview;
        auto one = [&](const std::string& input) {
            const std::clock_t cpu_start = std::clock();
            const auto start = std::chrono::steady_clock::now();
            check(input);
            const auto on_the_clock = std::chrono::steady_clock::now() - start;
            const std::chrono::milliseconds took{(std::clock() - cpu_start) * 1000 / CLOCKS_PER_SEC};
            if (took > slowest) {
                slowest = took;
                slowest_on_the_clock = on_the_clock;
                slowest_preview = preview(input);
            }
            if (::testing::Test::HasFailure()) {  // one report is enough, not thousands
                ADD_FAILURE() << "campaign " << seed << " case " << index << ": " << preview(input);
                throw Stop{};
            }
            ++index;
        };
        try {
            for (const auto& s : seeds) {
                one(s);
                if (s.size() < cut_every_length_below)
                    for (size_t n = 0; n < s.size(); ++n) one(s.substr(0, n));
                for (size_t i = 0; i < mutations_per_seed; ++i) one(m.mutate(s, tokens));
                for (size_t i = 0; i < huge_per_seed; ++i) one(m.with_huge_chunk(s));
            }
            for (size_t i = 0; i < random_inputs; ++i) one(m.random_bytes(random_max_len));
        } catch (const Stop&) {
            return;
        }
        EXPECT_LT(slowest, per_input)
            << "processor time; on the clock "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_on_the_clock).count()
            << " ms; slowest input: " << slowest_preview;
    }

    // The start of an input with its bytes escaped, for failure messages.
    static std::string preview(std::string_view s) {
        static const char* hex = "0123456789abcdef";
        std::string out = std::to_string(s.size()) + " bytes: ";
        for (unsigned char c : s.substr(0, 160)) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return s.size() > 160 ? out + "..." : out;
    }

private:
    struct Stop {};
};

}  // namespace mvr::test
