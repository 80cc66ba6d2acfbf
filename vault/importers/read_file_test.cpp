/*
 * Runs read_file on real files in a temporary directory and compares the message, or the preview,
 * with what is expected. The cases follow the reader's own order: opening the path, choosing the
 * format, size limits, archive faults and parsed items. The last two tests look past the result,
 * at freed memory and at adding the drafts to a vault. The fixture's helpers write the bytes first
 * and then import them, so each check covers the whole path from disk to preview.
 */
#include "vault/importers/read_file.hpp"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/freed_marker.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/testing/zip_fixture.hpp"

namespace tovrel::import {
namespace {

using vault::testing::make_zip;
using vault::testing::write_test_file;
using vault::testing::ZipMember;
using vault::testing::ZipOptions;

constexpr std::string_view kMarker = "Qz7-marker-hunter2-Wv9";

// Builds one account with one vault, "Work", holding one login, "Mail". The password is pasted
// into the JSON unescaped, so it must not contain a quote or a backslash.
std::string login_export(std::string_view password = "pw") {
  return R"({"accounts":[{"vaults":[{"attrs":{"name":"Work"},"items":[{"categoryUuid":"001",
    "overview":{"title":"Mail","url":"https://mail.example.com","tags":["work"]},
    "details":{"notesPlain":"note","loginFields":[{"designation":"username","value":"me"},
    {"designation":"password","value":")" + std::string(password) + R"("}]}}]}]}]})";
}

class ImportFiles : public ::testing::Test {
 protected:
  std::string path_of(const std::string& name, std::string_view bytes) {
    return write_test_file(dir_ / name, bytes).string();
  }
  // Success comes back as "no error", so a file that is wrongly accepted shows up as a plain text
  // mismatch.
  std::string error_of(const std::string& name, std::string_view bytes) {
    auto preview = read_file(path_of(name, bytes));
    return preview ? "no error" : preview.error().message();
  }
  std::string archive_error(const std::vector<ZipMember>& members, const ZipOptions& options = {}) {
    return error_of("export.1pux", make_zip(members, options));
  }
  tovrel::testing::TempDir dir_;
};

TEST_F(ImportFiles, PathsThatNameNoRegularFileAreRefused) {
  EXPECT_EQ(read_file("").error().message(), "Type the path of the export file.");
  EXPECT_EQ(read_file((dir_ / "missing.csv").string()).error().message(), "Tovrel cannot read the file. Check the path.");
  // A directory can be opened for reading, so this case is refused by the regular-file check after
  // the open.
  EXPECT_EQ(read_file(dir_.path().string()).error().message(), "Tovrel cannot read the file. Check the path.");
  // A FIFO with no writer must not hold the caller.
  const std::string fifo = (dir_ / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file(fifo).error().message(), "Tovrel cannot read the file. Check the path.");
}

TEST_F(ImportFiles, TheFirstBytesAndThenTheNameChooseTheFormat) {
  // The member is given no name, so the test relies on the fixture's default being "export.data",
  // which the reader matches exactly.
  const std::string zip = make_zip({{.data = login_export()}});
  const std::string csv = "Title,Username,Password\nMail,me,pw\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "csv", "1pux" or the error
  };
  // Zip bytes win under any name here, even "data.1pif", since the signature is checked first.
  // "abc" is too short to sniff, so its .1pux name decides the error. The byte 0xFF cannot occur
  // in UTF-8. An empty file passes the encoding check and fails only for its missing header.
  const std::vector<Case> cases = {
      {"export.CSV", csv, "csv"},
      {"export.Csv", csv, "csv"},
      {"export.csv", zip, "1pux"},
      {"export.zip", zip, "1pux"},
      {"export", zip, "1pux"},
      {"export.txt", csv, "The file is not a 1Password export. Export from 1Password as 1PUX or CSV."},
      {"export", csv, "The file is not a 1Password export. Export from 1Password as 1PUX or CSV."},
      {"export.1pux", "abc", "The file is not a complete zip archive."},
      {"data.1pif", csv, "Tovrel does not read 1PIF files. Export from 1Password 8 as 1PUX or CSV."},
      {"data.1pif", zip, "1pux"},
      {"bad.csv", "Title\n\xFF\n", "The CSV file is not UTF-8 text."},
      {"no-title.csv", "Username,Password\nme,pw\n",
       "The CSV file has no Title column. Export from 1Password again, as CSV."},
      {"empty.csv", "", "The CSV file has no Title column. Export from 1Password again, as CSV."},
  };
  for (const Case& c : cases) {
    auto preview = read_file(path_of(c.name, c.bytes));
    const std::string got = preview ? (preview->from_csv ? "csv" : "1pux") : preview.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ImportFiles, ACsvFileMayHoldThirtyTwoMegabytes) {
  std::string csv = "Title\n";
  // Pads to exactly the limit: 6 bytes of header and 33,554,426 of title, with no final newline.
  // The one byte added later is refused from the file's size, before its content is read.
  csv.append(kMaxCsvBytes - csv.size(), 'x');
  auto preview = read_file(path_of("big.csv", csv));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->items.size(), 1u);
  csv.push_back('x');
  EXPECT_EQ(error_of("big.csv", csv), "The CSV file is larger than 32 MB.");
}

TEST_F(ImportFiles, ArchivesAreReadStoredOrDeflated) {
  // Method 0 is stored and 8 is deflate. The README in front makes the directory walk step over
  // another member, and the archive comment means the end record's fixed part is not the last
  // thing in the file.
  for (std::uint16_t method : {0, 8}) {
    auto preview = read_file(path_of("export.1pux", make_zip({{.name = "README", .data = "hi"},
                                                              {.data = login_export(), .method = method}},
                                                             {.comment = "made by a test"})));
    ASSERT_TRUE(preview.has_value()) << method << " " << preview.error().message();
    ASSERT_EQ(preview->items.size(), 1u);
    EXPECT_EQ(preview->items[0].title, "Mail");
    EXPECT_EQ(preview->items[0].vault, "Work");
  }
}

TEST_F(ImportFiles, ArchiveFaultsAreRefusedInOrder) {
  const std::string doc = login_export();
  // One byte less than the 22 bytes of an end record. As "PP" is no zip signature, the refusal
  // comes from the .1pux extension.
  EXPECT_EQ(error_of("x.1pux", std::string(21, 'P')), "The file is not a complete zip archive.");
  EXPECT_EQ(error_of("x.1pux", make_zip({})), "The archive has no export.data file.");
  EXPECT_EQ(error_of("x.1pux", make_zip({{.data = doc}}, {.trailing = "abc"})),
            "The file is not a complete zip archive.");
  // A folder prefix makes it another name, because names are compared whole.
  EXPECT_EQ(archive_error({{.name = "export/export.data", .data = doc}}), "The archive has no export.data file.");
  EXPECT_EQ(archive_error({{.data = doc}, {.data = doc}}), "The archive has two export.data files.");
  EXPECT_EQ(archive_error({{.data = doc}}, {.zip64_locator = true}),
            "The archive is a zip64 archive. Tovrel does not read it.");
  // 0xFFFFFFFF in a size field is the zip format's sign that the real value is in a zip64 record.
  EXPECT_EQ(archive_error({{.data = doc, .size = 0xFFFFFFFF}}),
            "The archive is a zip64 archive. Tovrel does not read it.");
  EXPECT_EQ(archive_error({{.data = doc, .disk = 1}}), "The archive is split into parts.");
  // Bit 0 of the flags marks encryption, and method 99 marks AES, so both give the same message.
  EXPECT_EQ(archive_error({{.data = doc, .flags = 1}}), "The archive entry is encrypted.");
  EXPECT_EQ(archive_error({{.data = doc, .method = 99}}), "The archive entry is encrypted.");
  // One mebibyte of zeros deflates to a tiny member. At 250 to 1, the size is refused whenever the
  // compressed data takes 4,194 bytes or fewer.
  EXPECT_EQ(archive_error({{.data = std::string(1 << 20, '\0')}}),
            "The export.data file expands too much. It looks like a zip bomb.");
  const std::string mismatch = "The export.data file does not match its size or checksum.";
  // A wrong checksum and a declared size one byte off in either direction share one message.
  EXPECT_EQ(archive_error({{.data = doc, .method = 0, .crc = 1}}), mismatch);
  EXPECT_EQ(archive_error({{.data = doc, .size = static_cast<std::uint32_t>(doc.size() - 1)}}), mismatch);
  EXPECT_EQ(archive_error({{.data = doc, .size = static_cast<std::uint32_t>(doc.size() + 1)}}), mismatch);
  // A repeated key is refused. Column 27, counted from 1, is the bracket that opens the second
  // "accounts" value.
  EXPECT_EQ(archive_error({{.data = "{\"accounts\":[],\"accounts\":[]}", .method = 0}}),
            "The export.data file is not valid 1PUX data (line 1, column 27).");
}

TEST_F(ImportFiles, ReadingLeavesNoSecretInFreedMemory) {
  // The marker stands in two columns, Password and PIN. The inputs are built in ordinary strings
  // that hold it too, so both files are written before the final scan starts.
  const std::string csv = "Title,Username,Password,PIN\nMail,me," + std::string(kMarker) + "," + std::string(kMarker) + "\n";
  const std::string zip_path = path_of("export.1pux", make_zip({{.data = login_export(kMarker)}}));
  const std::string csv_path = path_of("export.csv", csv);
  {
    // The scan sees what a plain string leaves behind.
    tovrel::testing::FreedMarkerScan check(kMarker);
    { std::string leaked = std::string(kMarker) + " in a plain string"; }
    // A control: if the scan could not find anything, the zero at the end would prove nothing. The
    // string is 40 characters long, too long for the inline buffer of the common standard
    // libraries, so it lives on the heap.
    EXPECT_GE(check.hits(), 1u);
  }
  tovrel::testing::FreedMarkerScan scan(kMarker);
  for (const std::string& path : {zip_path, csv_path}) {
    // The preview is destroyed at the end of each pass, so the memory of its drafts has been freed
    // by the time hits() is read.
    auto preview = read_file(path);
    ASSERT_TRUE(preview.has_value());
    ASSERT_TRUE(preview->items.at(0).imported());
  }
  EXPECT_EQ(scan.hits(), 0u);
}

TEST_F(ImportFiles, DraftsLandInARealVault) {
  vault::testing::TestVault tv;
  auto preview = read_file(path_of("export.1pux", make_zip({{.data = login_export()}})));
  ASSERT_TRUE(preview.has_value());
  auto csv = read_file(path_of("export.csv", "Title,Password,Website,Notes\nKey,tok,https://a.example,n\nBare,,,\n"));
  ASSERT_TRUE(csv.has_value());
  std::vector<ImportItem> items = std::move(preview->items);
  for (ImportItem& i : csv->items) items.push_back(std::move(i));
  int added = 0;
  for (ImportItem& item : items) {
    // std::get throws when the outcome holds something other than a draft, so items that were not
    // imported must be skipped first.
    if (!item.imported()) continue;
    auto summary = tv.vault().add(std::move(std::get<ImportDraft>(item.outcome)).into_vault_draft());
    ASSERT_TRUE(summary.has_value()) << item.title << ": " << summary.error().to_string();
    ++added;
  }
  // Three items come in, and two have drafts: "Mail" from the archive and "Key" from the CSV.
  // "Bare" has a title and nothing else, and is not imported.
  EXPECT_EQ(added, 2);
}

}  // namespace
}  // namespace tovrel::import
