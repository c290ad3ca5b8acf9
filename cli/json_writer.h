// A small JSON writer: objects, arrays, strings, numbers, true, false and
// null, written in order into a string, with the commas put in for it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::cli {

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
        return Raw(text);
    }
    JsonWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }
    JsonWriter& Null() { return Raw("null"); }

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
    void Quote(std::string_view text) {
        m_text += '"';
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                m_text += '\\';
                m_text += c;
            } else if (u < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", u);
                m_text += escape;
            } else {
                m_text += c;  // UTF-8 passes as it is
            }
        }
        m_text += '"';
    }

    std::string m_text;
    std::vector<bool> m_first;
    bool m_afterKey = false;
};

}  // namespace zembrel::cli
