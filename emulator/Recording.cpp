#include "emulator/Recording.h"

#include <fstream>
#include <iterator>
#include <map>

namespace emu {

namespace {

using Kind = RecordedEvent::Kind;

// One line's object: keys to values, each a string or a whole number.
struct Value {
    // Says which of text and number holds the value; the other keeps its default.
    bool isNumber = false;
    std::string text;
    int64_t number = 0;
};
using Object = std::map<std::string, Value, std::less<>>;

// A reader of one line holding one flat JSON object, the only form a recording uses.
class LineReader {
public:
    // Holds only a view, so the line's text must outlive the reader; pos_ only ever moves forward.
    explicit LineReader(std::string_view line) : s_(line) {}

    // Accepts "{}" and blanks around each token, and rejects a repeated key, so {"a":1,"a":2}
    // fails with "a key given twice". After a failure, out may already hold the keys read before
    // it.
    bool object(Object* out, std::string* error) {
        skipBlanks();
        if (!take('{')) return fail("expected '{'", error);
        skipBlanks();
        if (take('}')) return end(error);
        for (;;) {
            std::string key;
            Value value;
            skipBlanks();
            if (!readString(&key, error)) return false;
            skipBlanks();
            if (!take(':')) return fail("expected ':' after \"" + key + "\"", error);
            skipBlanks();
            if (!readValue(&value, error)) return false;
            if (!out->emplace(std::move(key), std::move(value)).second)
                return fail("a key given twice", error);
            skipBlanks();
            if (take('}')) return end(error);
            if (!take(',')) return fail("expected ',' or '}'", error);
        }
    }

private:
    bool end(std::string* error) {
        skipBlanks();
        return pos_ == s_.size() || fail("text after the object", error);
    }

    // A value starting with a quote is a string; anything else is read as digits, so negatives,
    // fractions, true, false and null all fail in readNumber.
    bool readValue(Value* value, std::string* error) {
        if (pos_ < s_.size() && s_[pos_] == '"') return readString(&value->text, error);
        value->isNumber = true;
        return readNumber(&value->number, error);
    }

    // Example: "123" accumulates 1, 12, 123. The limit is checked after every digit, so the value
    // never grows past 2^53 * 10 + 9, far inside int64_t; exactly 2^53 is still accepted, and so
    // are leading zeros.
    bool readNumber(int64_t* number, std::string* error) {
        constexpr int64_t kLimit = int64_t(1) << 53;  // exact in any JSON reader
        std::size_t digits = 0;
        *number = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            *number = *number * 10 + (s_[pos_++] - '0');
            if (*number > kLimit) return fail("a number out of range", error);
            ++digits;
        }
        return digits > 0 || fail("expected a string or a whole number", error);
    }

    // Appends to out without clearing it. Bytes from 0x20 up, including UTF-8 sequences, pass
    // through unchanged.
    bool readString(std::string* out, std::string* error) {
        if (!take('"')) return fail("expected a string", error);
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("a control character in a string", error);
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (!escape(out, error)) return false;
        }
        return fail("a string without its end", error);
    }

    // Called with pos_ just past the backslash; an escape cut off by the end of the line reports
    // the string as unterminated.
    bool escape(std::string* out, std::string* error) {
        if (pos_ >= s_.size()) return fail("a string without its end", error);
        const char c = s_[pos_++];
        switch (c) {
            case '"':
            case '\\':
            case '/': *out += c; return true;
            case 'b': *out += '\b'; return true;
            case 'f': *out += '\f'; return true;
            case 'n': *out += '\n'; return true;
            case 'r': *out += '\r'; return true;
            case 't': *out += '\t'; return true;
            case 'u': return codePoint(out, error);
            default: return fail("an unknown escape in a string", error);
        }
    }

    // \uXXXX, outside the surrogates, as UTF-8.
    bool codePoint(std::string* out, std::string* error) {
        constexpr int kHexDigits = 4;
        uint32_t code = 0;
        for (int i = 0; i < kHexDigits; ++i) {
            const int digit = pos_ < s_.size() ? hexDigit(s_[pos_]) : -1;
            if (digit < 0) return fail("a bad \\u escape", error);
            code = code * 16 + uint32_t(digit);
            ++pos_;
        }
        if (code >= 0xD800 && code <= 0xDFFF) return fail("a surrogate in a \\u escape", error);
        if (code < 0x80) {
            *out += char(code);
        } else if (code < 0x800) {
            *out += char(0xC0 | (code >> 6));
            *out += char(0x80 | (code & 0x3F));
        } else {
            *out += char(0xE0 | (code >> 12));
            *out += char(0x80 | ((code >> 6) & 0x3F));
            *out += char(0x80 | (code & 0x3F));
        }
        return true;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Consumes one character, and only when it matches.
    bool take(char c) {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    // Only space and tab are skipped, so a carriage return left by CRLF line ends remains after
    // the '}' and the line fails with "text after the object".
    void skipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }

    // Always returns false, so callers can write "return fail(...)" or "ok || fail(...)".
    static bool fail(const std::string& what, std::string* error) {
        *error = what;
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;

public:
    static int HexDigit(char c) { return hexDigit(c); }
};

// The same contract as LineReader's fail, for the free helpers below.
bool fail(const std::string& what, std::string* error) {
    *error = what;
    return false;
}

// The pointer points into object and stays valid only while object lives; it is null for a missing
// key.
const Value* find(const Object& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// A missing key and a number in its place give the same message.
bool text(const Object& object, std::string_view key, std::string* out, std::string* error) {
    const Value* value = find(object, key);
    if (value == nullptr || value->isNumber)
        return fail("\"" + std::string(key) + "\" must be a string", error);
    *out = value->text;
    return true;
}

bool number(const Object& object, std::string_view key, int64_t* out, std::string* error) {
    const Value* value = find(object, key);
    if (value == nullptr || !value->isNumber)
        return fail("\"" + std::string(key) + "\" must be a whole number", error);
    *out = value->number;
    return true;
}

// "hex": the report's bytes up to its last non-zero one; "len", when given, its whole length
// (the zeros left out follow).
bool report(const Object& object, Bytes* out, std::string* error) {
    std::string hex;
    if (!text(object, "hex", &hex, error)) return false;
    // Example: "0a1b" decodes to the bytes 0x0A 0x1B; an empty "hex" is allowed and gives no
    // bytes.
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxRecordedReport)
        return fail("\"hex\" must hold whole bytes, at most " + std::to_string(kMaxRecordedReport),
                    error);
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = LineReader::HexDigit(hex[i]);
        const int low = LineReader::HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return fail("\"hex\" holds a character that is not hex", error);
        out->push_back(uint8_t(high * 16 + low));
    }
    // Without "len", the report is exactly the bytes of "hex".
    if (find(object, "len") == nullptr) return true;
    int64_t length = 0;
    if (!number(object, "len", &length, error)) return false;
    // With "hex" 0a1b and "len" 4 the result is 0A 1B 00 00; a "len" of 1 would be rejected.
    if (length < int64_t(out->size()) || length > int64_t(kMaxRecordedReport))
        return fail("\"len\" shorter than \"hex\" or above " + std::to_string(kMaxRecordedReport),
                    error);
    out->resize(std::size_t(length), 0);
    return true;
}

// Only when noneAllowed (the header's device) may the name be "none", which empties out; event
// modes must name a mode, so eventDetails can dereference the result.
bool mode(const Object& object, std::string_view key, std::optional<Personality>* out,
          bool noneAllowed, std::string* error) {
    std::string name;
    if (!text(object, key, &name, error)) return false;
    if (name == "run")
        *out = Personality::RunMode;
    else if (name == "boot")
        *out = Personality::BootLoader;
    else if (name == "none" && noneAllowed)
        out->reset();
    else
        return fail("\"" + std::string(key) + "\" names no mode: " + name, error);
    return true;
}

// Fields are checked in order and the first failure is reported; a missing or wrong "ev" or
// "format" replaces text's message with the header-specific one.
bool header(const Object& object, Recording* recording, std::string* error) {
    std::string ev;
    std::string format;
    int64_t version = 0;
    if (!text(object, "ev", &ev, error) || ev != "header")
        return fail("the first line is not a recording's header", error);
    if (!text(object, "format", &format, error) || format != "dsp-updater-recording")
        return fail("not a recording of dsp-updater", error);
    if (!number(object, "version", &version, error)) return false;
    if (version != kRecordingVersion)
        return fail("format version " + std::to_string(version) + ", this emulator reads " +
                        std::to_string(kRecordingVersion),
                    error);
    return mode(object, "device", &recording->device, true, error);
}

// An unknown name leaves kind untouched and returns false.
bool kindOf(const std::string& name, Kind* kind) {
    static const std::map<std::string, Kind, std::less<>> kKinds = {
        {"out", Kind::Output},      {"in", Kind::Input},  {"arrived", Kind::Arrived},
        {"removed", Kind::Removed}, {"gate", Kind::Gate}, {"phase", Kind::Phase},
        {"box", Kind::Box},         {"end", Kind::End}};
    const auto found = kKinds.find(name);
    if (found == kKinds.end()) return false;
    *kind = found->second;
    return true;
}

// Without "count" the event stands for one report at t, with until equal to t. With "count",
// "until" is required as well; count must lie from 1 to kMaxRecordedRepeats, and until from t to
// kMaxRecordedTimeUs.
bool repeats(const Object& object, RecordedEvent* event, std::string* error) {
    event->until = event->at;
    if (find(object, "count") == nullptr) return true;
    int64_t count = 0;
    if (!number(object, "count", &count, error) || !number(object, "until", &event->until, error))
        return false;
    if (count < 1 || count > kMaxRecordedRepeats)
        return fail("\"count\" out of range (1 to " + std::to_string(kMaxRecordedRepeats) + ")",
                    error);
    if (event->until < event->at || event->until > kMaxRecordedTimeUs)
        return fail("\"until\" before \"t\" or out of range", error);
    event->count = uint32_t(count);
    return true;
}

// Keys this kind does not read are ignored; a Gate needs nothing beyond ev and t. The final return
// covers values outside the listed kinds.
bool eventDetails(const Object& object, RecordedEvent* event, std::string* error) {
    std::optional<Personality> device;
    switch (event->kind) {
        case Kind::Output: return report(object, &event->bytes, error);
        case Kind::Input:
            return report(object, &event->bytes, error) && repeats(object, event, error);
        case Kind::Arrived:
        case Kind::Removed:
            if (!mode(object, "mode", &device, false, error)) return false;
            event->mode = *device;
            return true;
        case Kind::Phase:
        case Kind::Box:
        case Kind::End: return text(object, "text", &event->text, error);
        case Kind::Gate: return true;
    }
    return true;
}

// earliest is the previous event's time, so equal times are accepted: t 500 after 700 fails, but
// 700 after 700 does not.
bool event(const Object& object, int64_t earliest, RecordedEvent* event, std::string* error) {
    std::string ev;
    if (!text(object, "ev", &ev, error)) return false;
    if (!kindOf(ev, &event->kind)) return fail("an unknown event \"" + ev + "\"", error);
    if (!number(object, "t", &event->at, error)) return false;
    if (event->at < earliest) return fail("\"t\" goes back in time", error);
    if (event->at > kMaxRecordedTimeUs) return fail("\"t\" out of range", error);
    return eventDetails(object, event, error);
}

bool parseLine(std::string_view line, int number, Recording* recording, std::string* error) {
    if (line.size() > kMaxRecordingLine)
        return fail("longer than " + std::to_string(kMaxRecordingLine) + " characters", error);
    Object object;
    if (!LineReader(line).object(&object, error)) return false;
    if (number == 1) return header(object, recording, error);
    RecordedEvent next;
    next.line = number;
    // The first event is compared with 0, since the header carries no time.
    const int64_t earliest = recording->events.empty() ? 0 : recording->events.back().at;
    if (!event(object, earliest, &next, error)) return false;
    recording->events.push_back(std::move(next));
    return true;
}

}  // namespace

// Resets the recording first; after a failure it still holds the header and the events of the
// lines before the failing one.
bool ParseRecording(std::string_view text, Recording* recording, std::string* error) {
    *recording = Recording{};
    if (text.size() > kMaxRecordingBytes)
        return fail("larger than " + std::to_string(kMaxRecordingBytes >> 20) + " MB", error);
    if (text.empty()) return fail("line 1: empty: no header", error);
    int number = 0;
    std::size_t start = 0;
    // A single final newline ends the loop without an extra line, but a blank line in the middle,
    // or two newlines at the end, fail with "expected '{'".
    while (start < text.size()) {
        ++number;
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string lineError;
        if (!parseLine(text.substr(start, end - start), number, recording, &lineError)) {
            *error = "line " + std::to_string(number) + ": " + lineError;
            return false;
        }
        // Steps past the newline; when the last line has none, end is text.size() and start passes
        // it, ending the loop.
        start = end + 1;
    }
    return true;
}

bool LoadRecording(const std::string& path, Recording* recording, std::string* error) {
    // Binary mode keeps every byte as it is, so a CR before each newline reaches the parser.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot be read", error);
    std::string text;
    char buffer[65536];
    // A last partial chunk makes read fail, but gcount still counts its bytes, hence the second
    // condition. The size check after every chunk stops reading as soon as the limit is passed.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        if (text.size() > kMaxRecordingBytes)
            return fail(path + ": larger than " + std::to_string(kMaxRecordingBytes >> 20) + " MB",
                        error);
    }
    // ParseRecording checks the same limit again; here its message gets the path in front.
    if (!ParseRecording(text, recording, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Trailing zeros on either side are ignored: recorded 01 02 00 equals received 01 02 00 00 00,
// since both have two meaningful bytes. Recorded 01 02 does not equal received 01 02 03. The
// comparison reads b bytes of recorded, which holds at least a bytes, and a equals b.
bool SameReport(const Bytes& recorded, const uint8_t* received, std::size_t size) {
    auto meaningful = [](const uint8_t* bytes, std::size_t n) {
        while (n > 0 && bytes[n - 1] == 0) --n;
        return n;
    };
    const std::size_t a = meaningful(recorded.data(), recorded.size());
    const std::size_t b = meaningful(received, size);
    return a == b && std::equal(received, received + b, recorded.begin());
}

}  // namespace emu
