// Import costs against their floors: read_file of a 10,000-item 1PUX archive against a
// bare zlib inflate plus one SAX pass of the JSON library with an empty handler; the CSV
// reader on 32 MiB against a split that copies each cell once; the 1PUX mapping against
// the same empty SAX pass; the CSV mapping of 10,000 rows against the CSV reader alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "vault/importers/csv.hpp"
#include "vault/importers/onepassword.hpp"
#include "vault/importers/read_file.hpp"
#include "vault/testing/zip_fixture.hpp"

namespace {

using namespace tovrel;

// Builds the export by joining text, so no JSON writer's cost or formatting enters the fixture:
// one account with one vault that holds every item. An item varies only by its number. Item 10
// gets uuid u10, category 112 (10 % 5 is 0) and tag team10, while item 11 gets category 001 and
// tag team0. With zero items the array is simply empty and the text is still valid JSON.
std::string export_document(int items) {
  std::string doc = R"({"accounts":[{"attrs":{"name":"Me"},"vaults":[{"attrs":{"name":"Work"},"items":[)";
  for (int i = 0; i < items; ++i) {
    // JSON allows no trailing comma, so the separator goes before each item but the first.
    if (i > 0) doc += ',';
    const std::string n = std::to_string(i);
    doc += R"({"uuid":"u)" + n + R"(","categoryUuid":")" + (i % 5 == 0 ? "112" : "001") +
           R"(","state":"active","overview":{"title":"Service )" + n + R"(","url":"https://service)" + n +
           R"(.example/login","tags":["work","team)" + std::to_string(i % 11) +
           R"("]},"details":{"notesPlain":"account for team )" + n +
           R"(","loginFields":[{"designation":"username","value":"user)" + n +
           R"(","fieldType":"T"},{"designation":"password","value":"pw-)" + n +
           R"(-Xq9v","fieldType":"P"}],"sections":[{"title":"More","fields":[{"id":"credential","title":"API key",)"
           R"("value":{"concealed":"key-)" + n + R"("}},{"id":"region","title":"Region","value":{"string":"eu-west-1"}},)"
           R"({"id":"created","title":"Created","value":{"date":1700000000}}]}]}})";
  }
  // Closes, in order, the items array, the vault, the vaults array, the account, the accounts
  // array and the root object. It has to mirror the nesting opened in the first literal.
  doc += "]}]}]}";
  return doc;
}

const std::string& document() {
  // Built on the first call and then shared, so the archive, inflate, mapping and SAX benchmarks
  // all work on identical bytes.
  static const std::string doc = export_document(10'000);
  return doc;
}

// Every event handler returns true, which tells the parser to go on, so a pass costs tokenizing
// and string decoding but builds no values. Only parse_error returns false, which makes sax_parse
// report failure.
struct EmptySax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void sax_pass(std::string_view text) {
  EmptySax sax;
  // A parse that stops early would make the floor look too cheap, so malformed text throws instead
  // of being timed.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) throw std::runtime_error("sax");
}

void BM_ReadFileArchive(benchmark::State& state) {
  static testing::TempDir dir;
  // The library may call this function several times while it settles the iteration count; the
  // static makes the archive once. The directory is declared first because the path is made inside
  // it.
  static const std::string path =
      vault::testing::write_test_file(dir / "export.1pux", vault::testing::make_zip({{.data = document()}})).string();
  for (auto _ : state) {
    auto preview = import::read_file(path);
    // The count is checked as well as the result, so a preview that lacks items cannot pass for a
    // fast read.
    if (!preview || preview->items.size() != 10'000) state.SkipWithError("read_file failed");
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_ReadFileArchive)->Unit(benchmark::kMillisecond);

void BM_InflatePlusSaxFloor(benchmark::State& state) {
  static const std::string compressed = vault::testing::raw_deflate(document());
  for (auto _ : state) {
    // The full size is known beforehand, so the buffer never grows and one inflate call can write
    // the whole document. The allocation is inside the loop and counts towards the floor.
    std::string out(document().size(), '\0');
    // Value initialization zeroes the allocator hooks, which inflateInit2 reads; null hooks select
    // zlib's own allocation.
    z_stream z{};
    // Negative window bits select raw deflate, with no zlib header or checksum, to match what
    // raw_deflate produced.
    inflateInit2(&z, -MAX_WBITS);
    // zlib declares its input pointer as non-const by default, though inflate only reads through
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    sax_pass(out);
  }
}
BENCHMARK(BM_InflatePlusSaxFloor)->Unit(benchmark::kMillisecond);

// Starts from the JSON text itself, so the difference from BM_ReadFileArchive is the cost of the
// file and the archive.
void BM_MapJson(benchmark::State& state) {
  for (auto _ : state) {
    auto preview = import::onepassword::parse_1pux_json(document());
    if (!preview) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_MapJson)->Unit(benchmark::kMillisecond);

void BM_JsonSaxFloor(benchmark::State& state) {
  for (auto _ : state) sax_pass(document());
}
BENCHMARK(BM_JsonSaxFloor)->Unit(benchmark::kMillisecond);

// A CSV of about 32 MiB in 49,999 rows of ten 64-byte cells, some quoted.
const std::string& big_csv() {
  static const std::string csv = [] {
    std::string out;
    // With the row and column digits added, a plain cell has 62 + 2 = 64 bytes.
    const std::string cell(62, 'c');
    for (int r = 0; r < 49'999; ++r) {
      for (int c = 0; c < 10; ++c) {
        if (c > 0) out += ',';
        // The fourth column is quoted and holds a doubled quote, so the reader has to unescape it:
        // 63 bytes in the text become 60 characters, 30 q, one quote and 29 q. A whole row takes 9
        // * 64 + 63 + 9 commas + 1 line feed = 649 bytes.
        if (c == 3) out += "\"" + std::string(30, 'q') + "\"\"" + std::string(29, 'q') + "\"";
        else out += cell + std::to_string(r % 10) + std::to_string(c);
      }
      out += '\n';
    }
    return out;
  }();
  return csv;
}

void BM_CsvReader32MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = csv::parse(big_csv());
    if (!rows) state.SkipWithError("csv failed");
    benchmark::DoNotOptimize(rows);
  }
  // Turns the timing into a byte rate that can be set beside the one from BM_CsvSplitFloor, which
  // uses the same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_csv().size()));
}
BENCHMARK(BM_CsvReader32MiB)->Unit(benchmark::kMillisecond);

// The floor: rows split at commas and line feeds, each cell copied once.
void BM_CsvSplitFloor(benchmark::State& state) {
  for (auto _ : state) {
    const std::string& text = big_csv();
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::size_t start = 0;
    // The index runs one past the last byte so that the end of the text also closes a cell. Since
    // the text ends in a line feed, that last step adds a row with one empty cell.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Quotes get no special treatment and stay in the copied cell. The split still falls in the
      // right places because no quoted cell in big_csv holds a comma or a line feed.
      if (i == text.size() || text[i] == ',' || text[i] == '\n') {
        row.emplace_back(text.data() + start, i - start);
        start = i + 1;
        if (i == text.size() || text[i] == '\n') {
          rows.push_back(std::move(row));
          // A moved-from vector has an unspecified value, so the row is reset before it takes new
          // cells.
          row = {};
        }
      }
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_csv().size()));
}
BENCHMARK(BM_CsvSplitFloor)->Unit(benchmark::kMillisecond);

// Each row fills the ten header columns: OTP is left empty, and the tags are quoted because they
// hold a comma. Row 12 ends in "work,team1",Work,false,1212.
const std::string& export_csv() {
  static const std::string csv = [] {
    std::string out = "Title,Website,Username,Password,OTP,Notes,Tags,Vault,Archived,PIN\n";
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      out += "Service " + n + ",https://service" + n + ".example,user" + n + ",pw-" + n + "-Xq9v,,note " + n +
             ",\"work,team" + std::to_string(i % 11) + "\",Work,false,12" + n + "\n";
    }
    return out;
  }();
  return csv;
}

void BM_MapCsvRows(benchmark::State& state) {
  for (auto _ : state) {
    auto preview = import::onepassword::parse_csv(export_csv());
    // The header line must not count as an item, so exactly 10,000 are expected.
    if (!preview || preview->items.size() != 10'000) state.SkipWithError("parse_csv failed");
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_MapCsvRows)->Unit(benchmark::kMillisecond);

// Parses the same text as BM_MapCsvRows, so the difference between the two is the cost of turning
// rows into items.
void BM_CsvReaderRowsFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = csv::parse(export_csv());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CsvReaderRowsFloor)->Unit(benchmark::kMillisecond);

}  // namespace
