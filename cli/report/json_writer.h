// A small JSON writer: objects, arrays, strings, numbers, true, false and
// null, written in order into a string, with the commas put in for it;
// and an object's fields as a value (JsonFields), for a report that says
// which fields it has and leaves their writing to the writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/messages.h"

namespace zembrel::cli {

// A number written with so many decimals.
struct JsonDecimal {
    double value = 0;
    int decimals = 6;
};
struct JsonField;
// An object's fields, in order.
using JsonFields = std::vector<JsonField>;
struct JsonField {
    std::string key;
    std::variant<std::uint64_t, JsonDecimal, bool, JsonFields> value;
};

class JsonWriter {
public:
    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }

    // The name of the next value in an object.
    JsonWriter& Key(std::string_view name) {
        Separate();
        Quote(name);
        m_text += ':';
        m_afterKey = true;
        return *this;
    }
    JsonWriter& String(std::string_view text) {
        Separate();
        Quote(text);
        return *this;
    }
    JsonWriter& Number(std::uint64_t value) { return Raw(std::to_string(value)); }
    JsonWriter& Number(double value, int decimals = 6) {
        if (!std::isfinite(value)) return Null();
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        // A value that rounds to zero is 0, not "-0.000".
        if (text[0] == '-' && std::string_view(text + 1).find_first_not_of("0.") == std::string_view::npos) {
            return Raw(text + 1);
        }
        return Raw(text);
    }
    JsonWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }
    JsonWriter& Null() { return Raw("null"); }
    // Each field as a key and its value, into the object open.
    JsonWriter& Fields(const JsonFields& fields) {
        for (const JsonField& field : fields) {
            Key(field.key);
            if (const auto* count = std::get_if<std::uint64_t>(&field.value)) {
                Number(*count);
            } else if (const auto* number = std::get_if<JsonDecimal>(&field.value)) {
                Number(number->value, number->decimals);
            } else if (const auto* flag = std::get_if<bool>(&field.value)) {
                Bool(*flag);
            } else {
                BeginObject().Fields(std::get<JsonFields>(field.value)).EndObject();
            }
        }
        return *this;
    }

    const std::string& Text() const { return m_text; }

private:
    JsonWriter& Open(char c) {
        Separate();
        m_text += c;
        m_first.push_back(true);
        return *this;
    }
    JsonWriter& Close(char c) {
        m_text += c;
        m_first.pop_back();
        return *this;
    }
    JsonWriter& Raw(std::string_view text) {
        Separate();
        m_text += text;
        return *this;
    }
    // A comma before every value of an array or object but the first; none
    // after a key.
    void Separate() {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_first.empty()) return;
        if (!m_first.back()) m_text += ',';
        m_first.back() = false;
    }
    // JSON is UTF-8: a byte of text that is not part of a UTF-8 character
    // (a file name is any bytes) becomes U+FFFD; control characters are
    // escaped.
    void Quote(std::string_view text) {
        m_text += '"';
        for (std::size_t at = 0; at < text.size();) {
            char32_t c = 0;
            const std::size_t length = Utf8Length(text, at, &c);
            if (length == 0) {
                m_text += kReplacementCharacter;
                ++at;
                continue;
            }
            if (c == '"' || c == '\\') {
                m_text += '\\';
                m_text += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                m_text += escape;
            } else {
                m_text.append(text.substr(at, length));
            }
            at += length;
        }
        m_text += '"';
    }

    std::string m_text;
    std::vector<bool> m_first;
    bool m_afterKey = false;
};

}  // namespace zembrel::cli
