// inspect's text, its JSON and the table of JSON fields in docs/timing.md say the
// same: every JSON field is named in the table and every row of the table
// is a field; and where the text shows a field, it shows the JSON's value.
// Run on the bundled sample, its conversion, a stream built to have
// restarts, PCRs elsewhere and packets without sync, and a 27 MHz stride
// stream.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cycle_time.h"
#include "tool_runner.h"
#include "tool_test.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

namespace fs = std::filesystem;
using testkit::Bytes;

// The fields of a JSON text: each value's path ("pcrs.interval_ms.min";
// the fields of array elements as "pids[].pid") and its text, the first
// one met for each path. Enough JSON for the tool's own output.
class JsonFields {
public:
    explicit JsonFields(const std::string& text) : m_text(text) { Value(""); }
    const std::map<std::string, std::string>& Fields() const { return m_fields; }

private:
    void Skip() {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
    }
    std::string String() {
        std::string s;
        for (++m_at; m_at < m_text.size() && m_text[m_at] != '"'; ++m_at) {
            if (m_text[m_at] == '\\') ++m_at;
            s += m_text[m_at];
        }
        ++m_at;
        return s;
    }
    void Value(const std::string& path) {
        Skip();
        const char c = m_text[m_at];
        if (c == '{') {
            ++m_at;
            for (Skip(); m_text[m_at] != '}'; Skip()) {
                const std::string key = String();
                Skip();
                ++m_at;  // ':'
                Value(path.empty() ? key : path + "." + key);
                Skip();
                if (m_text[m_at] == ',') ++m_at;
                Skip();
            }
            ++m_at;
            m_fields.emplace(path, "{}");
        } else if (c == '[') {
            ++m_at;
            for (Skip(); m_text[m_at] != ']'; Skip()) {
                Value(path + "[]");
                Skip();
                if (m_text[m_at] == ',') ++m_at;
                Skip();
            }
            ++m_at;
            m_fields.emplace(path, "[]");
        } else if (c == '"') {
            m_fields.emplace(path, String());
        } else {
            const std::size_t from = m_at;
            while (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '}' && m_text[m_at] != ']') ++m_at;
            m_fields.emplace(path, m_text.substr(from, m_at - from));
        }
    }

    const std::string& m_text;
    std::size_t m_at = 0;
    std::map<std::string, std::string> m_fields;
};

// The table of inspect --json in docs/timing.md: the names of its first column,
// and every name in backticks anywhere in it.
struct ReadmeTable {
    std::set<std::string> rows;
    std::set<std::string> named;
};

ReadmeTable ReadReadmeTable() {
    std::ifstream in(ZEMBREL_JSON_REFERENCE);
    std::string line;
    while (std::getline(in, line) && line != "## inspect --json") {
    }
    ReadmeTable table;
    bool inTable = false;
    const std::regex quoted("`([^`]+)`");
    while (std::getline(in, line)) {
        if (line.rfind("| field |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        if (line.empty() || line[0] != '|') break;
        const std::string first = line.substr(1, line.find('|', 1) - 1);
        for (auto it = std::sregex_iterator(first.begin(), first.end(), quoted); it != std::sregex_iterator(); ++it) {
            table.rows.insert((*it)[1]);
        }
        for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it) {
            table.named.insert((*it)[1]);
        }
    }
    return table;
}

// Where the text shows a JSON field: the line's pattern, whose first group
// is the value; hex when the text gives it in hex; tolerance for numbers
// that the text rounds; absentIs when the text leaves the line out for
// that value.
struct Shown {
    const char* path;
    const char* pattern;
    bool hex = false;
    double tolerance = 0;
    const char* absentIs = nullptr;
};

const Shown kShown[] = {
    {"packets", R"(^\S+: (\d+) packets of)"},
    {"format_description", R"(^format            (.*)$)"},
    {"program", R"(^program           (\d+), PMT PID)"},
    {"pmt_pid", R"(^program .*, PMT PID 0x([0-9A-F]{4}))", true},
    {"pcr_pid", R"(^program .*; PCR PID 0x([0-9A-F]{4}))", true},
    {"continuity_errors", R"(^continuity        (\d+) continuity-counter)"},
    {"packets_without_sync", R"(^  (\d+) packets without the 0x47 sync byte)", false, 0, "0"},
    {"pcrs.count", R"(^PCRs              (\d+) on)"},
    {"pcrs.restarts", R"(^PCR restarts      (\d+) )", false, 0, "0"},
    {"pcrs.interval_ms.average", R"(^PCRs .* every ([\d.]+) ms)", false, 0.051},
    {"pcrs.interval_ms.min", R"(^PCRs .* ms \(([\d.]+) to)", false, 0.051},
    {"pcrs.interval_ms.max", R"(^PCRs .* ms \([\d.]+ to ([\d.]+) ms\))", false, 0.051},
    {"headers.spacing_runs", R"(^header spacing .* \((\d+) runs?\))"},
    {"timing.pcrs", R"(^timing            header clock minus PCRs, at (\d+) PCRs)"},
    {"timing.offset_ms.min", R"(^timing .* min (-?[\d.]+) ms)", false, 0.00051},
    {"timing.offset_ms.max", R"(^timing .* max (-?[\d.]+) ms)", false, 0.00051},
    {"timing.offset_ms.final", R"(^timing .* final (-?[\d.]+) ms)", false, 0.00051},
    {"timing.rate_error_ppm", R"(^timing .* rate error ([+-]?[\d.]+) ppm)", false, 0.051},
    {"convert.pcrs_read", R"(^  PCRs read        (\d+) \(pace)"},
    {"convert.estimates_accepted", R"(^  PCRs read .*: (\d+) accepted)"},
    {"convert.estimates_rejected", R"(^  PCRs read .*, (\d+) rejected)"},
    {"convert.final_pace", R"(^  final pace       ([\d.]+) ticks)", false, 0.00051},
    {"convert.default_pace_packets", R"(^  default pace     (?:all |the first )(\d+) packets)"},
    {"convert.timing.pcrs", R"(^  timing           header clock minus PCRs, at (\d+) PCRs)"},
    {"convert.timing.offset_ms.final", R"(^  timing .* final (-?[\d.]+) ms)", false, 0.00051},
};

class InspectReportTest : public ToolTest {
protected:
    InspectReportTest() : ToolTest("zembrel-report-") {}
};

// PAT, PMT (PCRs on 0x0200), a PCR every 20 packets that jumps once, PCRs
// on 0x0300 too, and a few packets without sync.
Bytes OddStream() {
    Bytes ts;
    std::uint64_t pcr = 27'000'000;
    for (std::size_t i = 0; i < 2000; ++i) {
        Bytes packet;
        if (i == 0) {
            packet = testkit::PatPacket(1, 0x0100);
        } else if (i == 1) {
            packet = testkit::PmtPacket(0x0100, 1, 0x0200);
        } else if (i % 20 == 3) {
            if (i == 1003) pcr += 60 * 27'000'000ull;
            packet = testkit::PcrPacket(0x0200, pcr);
            pcr += 20'000;
        } else if (i % 100 == 7) {
            packet = testkit::PcrPacket(0x0300, 1'000 * i);
        } else {
            packet = testkit::NullPacket(static_cast<std::uint8_t>(i));
            if (i % 500 == 9) packet[0] = 0x00;
        }
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

TEST_F(InspectReportTest, TextJsonAndReadmeNameTheSameFields) {
    const ReadmeTable readme = ReadReadmeTable();
    ASSERT_FALSE(readme.rows.empty()) << "no table under \"## inspect --json\" in " << ZEMBREL_JSON_REFERENCE;

    const fs::path sample = fs::path(ZEMBREL_SAMPLES) / "sample.ts";
    const fs::path odd = m_dir / "odd.ts";
    WriteFile(odd, OddStream());
    const fs::path converted = m_dir / "odd.m2ts";
    ASSERT_EQ(Run({"convert", "-q", "--force", odd.string(), converted.string()}).exitCode, 0);
    // The same packets behind 27 MHz arrival times.
    const Bytes strides = ReadFile(converted);
    Bytes arrival = strides;
    for (std::size_t i = 0; i < arrival.size() / 192; ++i) StoreBigEndian32(arrival.data() + i * 192, 0x1000u + 900u * static_cast<std::uint32_t>(i));
    const fs::path arrivalFile = m_dir / "arrival.m2ts";
    WriteFile(arrivalFile, arrival);

    std::set<std::string> topLevel;
    for (const fs::path& input : {sample, odd, converted, arrivalFile}) {
        SCOPED_TRACE(input.filename().string());
        const ToolResult text = Run({"inspect", input.string()});
        const ToolResult json = Run({"inspect", "--json", input.string()});
        ASSERT_EQ(json.exitCode, 0) << json.err;
        const JsonFields fields(json.out);

        for (const auto& [path, value] : fields.Fields()) {
            if (path.empty()) continue;
            if (path.find('.') == std::string::npos) topLevel.insert(path);
            // Each field is named in the table (as itself or, nested, by its last name).
            const std::size_t dot = path.find_last_of('.');
            std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
            if (last.size() > 2 && last.compare(last.size() - 2, 2, "[]") == 0) last.resize(last.size() - 2);
            EXPECT_TRUE(readme.named.count(last) != 0) << "docs/timing.md's table does not name " << path;
        }

        std::istringstream lines(text.out);
        std::vector<std::string> textLines;
        for (std::string line; std::getline(lines, line);) textLines.push_back(line);
        for (const Shown& shown : kShown) {
            const auto field = fields.Fields().find(shown.path);
            if (field == fields.Fields().end()) continue;
            std::string seen;
            const std::regex pattern(shown.pattern);
            for (const std::string& line : textLines) {
                std::smatch match;
                if (std::regex_search(line, match, pattern)) {
                    seen = match[1];
                    break;
                }
            }
            if (seen.empty() && shown.absentIs != nullptr) seen = shown.absentIs;
            if (seen.empty()) {
                // A number the text shows only when there is one to show.
                EXPECT_TRUE(field->second == "null" || field->second == "0") << shown.path << " = " << field->second
                                                                              << " is not in the text:\n" << text.out;
                continue;
            }
            if (shown.hex) {
                EXPECT_EQ(std::stoul(seen, nullptr, 16), std::stoul(field->second)) << shown.path;
            } else if (shown.tolerance != 0) {
                EXPECT_NEAR(std::stod(seen), std::stod(field->second), shown.tolerance) << shown.path;
            } else {
                EXPECT_EQ(seen, field->second) << shown.path << " in the text:\n" << text.out;
            }
        }
    }
    // Each row of the table is a field of the JSON of one of the inputs.
    for (const std::string& row : readme.rows) EXPECT_TRUE(topLevel.count(row) != 0) << "docs/timing.md names " << row << ", which no report has";
}

}  // namespace
}  // namespace zembrel::cli::test
