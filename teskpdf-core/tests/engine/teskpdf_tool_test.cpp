// The teskpdf command line: exit codes, reply printing, argument checks and how --out replaces
// what its path names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "engine/dispatch.hpp"
#include "jobs/job_schemas.hpp"

#include "organise_pdf.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tesk::testing::run_command;

// Runs the built teskpdf program as a child process and checks what its caller sees: the exit
// code, both output streams and the files left behind. Most tests share a fixture that makes a
// temporary folder, puts the program's path before the given arguments and can work through a
// table of command lines. In these tests exit code 1 goes with a job that answered with an error,
// 2 with refused arguments or inputs, and 3 with an output that could not be written. Other
// expectations come from the engine's own job list and schemas, linked into the test, so a kind or
// option added there must also show up in the help and the manual page.
std::string tool() { return std::string(TESK_BINARY_DIR) + "/tools/teskpdf"; }
std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

// GoogleTest builds a new fixture object for each test, so dir_ starts out empty every time and a
// test cannot count on files made by an earlier one.
class TeskpdfTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before dir_ is set, and GoogleTest then passes over the test
    // body but still calls TearDown.
    if (!fs::exists(tool())) GTEST_SKIP() << "teskpdf not built";
    dir_ = tesk::testing::temp_path("-teskpdf");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped, and then there is no folder to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A copy of the sample with the given permission bits.
  std::string input_with_mode(mode_t mode) {
    // to_string prints the mode in decimal, so 0600 gives input-384.pdf. A second call with the
    // same mode gets the same name, which is why the copy has to overwrite. The mode is set after
    // the copy, and since chmod does not apply the umask, the file ends up with exactly the bits
    // asked for.
    std::string p = path("input-" + std::to_string(mode) + ".pdf");
    fs::copy_file(sample(), p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The arguments come without the program itself. They are taken by value, so putting the path in
  // front leaves the caller's table as it was.
  tesk::testing::CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tool());
    return run_command(args);
  }
  // A table of command lines with the exit code and a piece of stdout and stderr each must give.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Both texts are searched for as substrings, not compared whole. An empty one is found at
    // position 0 of any output, so it checks nothing about that stream.
    const char* out_contains;
    const char* err_contains;
  };
  // The array is taken by reference so that its length N is deduced and a test can pass its table
  // without a count. The checks are EXPECTs, so one failing row does not hide the rows after it.
  template <size_t N>
  void run_cases(const Case (&cases)[N]) {
    for (const auto& c : cases) {
      auto r = run(c.args);
      // Failure messages name a row by its last argument only. A row without arguments needs the
      // replacement text, since back() on an empty vector is undefined.
      std::string shown = c.args.empty() ? "(none)" : c.args.back();
      EXPECT_EQ(r.exit_code, c.exit_code) << shown << "\n" << r.err;
      EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << shown << "\n" << r.out;
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << shown << "\n" << r.err;
    }
  }
  fs::path dir_;
};

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type that
// st_mode also holds. A failed stat gives 0, which none of the expected modes equals, so a missing
// file fails the comparison. stat follows links, so a link would report its target's mode.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file must be longer than the five-byte marker it is compared with, so an empty, cut short or
// header-only output does not count as a PDF.
bool is_pdf(const std::string& p) {
  auto bytes = tesk::testing::read_file(p);
  return bytes.size() > 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

TEST_F(TeskpdfTool, ExitCodesAndArgumentChecks) {
  fs::create_directories(path("folder.pdf"));
  // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait for a
  // writer, so the tool has to refuse the path by its type for this row to finish.
  ASSERT_EQ(::mkfifo(path("pipe.pdf").c_str(), 0600), 0);
  tesk::testing::write_file(path("bad.json"), {'{', '"', 'a', '"', ':', '}'});
  // A folder that bears the name of a font file: the name is found among the assets but cannot be
  // read as a file, which must be reported rather than treated as a missing font.
  fs::create_directories(path("fonts/LiberationSans-Bold.ttf"));
  fs::create_directories(path("some-fonts"));
  tesk::testing::write_file(path("some-fonts/LiberationMono-Regular.ttf"), {0, 1, 0, 0});
  // The redact rows show the order of the checks. With good arguments the engine answers that it
  // does not run the kind, code 1; with an unknown argument or an options file that cannot be
  // opened the same kind gives 2, so arguments are settled before the engine's answer counts. The
  // offset in the JSON message counts from 0: in {"password": secret} the s of secret is byte 13.
  const Case cases[] = {
      {{}, 2, "", "usage"},
      {{"run"}, 2, "", "usage"},
      {{"walk", "compress", sample()}, 2, "", "usage"},
      {{"run", "compress", "/nonexistent.pdf"}, 2, "", "No such file or directory"},
      {{"run", "compress", path("folder.pdf")}, 2, "", "is a directory"},
      {{"run", "compress", path("pipe.pdf")}, 2, "", "not a regular file"},
      {{"run", "redact", sample()}, 1, "\"reason\":\"not_ported\"", ""},
      {{"run", "redact", sample(), "--bogus"}, 2, "", "unknown argument: --bogus"},
      {{"run", "redact", sample(), "--options", "@/nonexistent.json"}, 2, "", "No such file or directory"},
      {{"run", "compress", sample(), "--options", "@" + path("folder.pdf")}, 2, "", "is a directory"},
      // The engine would read broken options as {} and the job would run without them.
      {{"run", "compress", sample(), "--options", "{\"password\": secret}"}, 2, "", "not valid JSON: unexpected character at offset 13"},
      {{"run", "compress", sample(), "--options", "@" + path("bad.json")}, 2, "", "bad.json is not valid JSON"},
      {{"run", "compress", sample(), "--options", "[1]"}, 2, "", "must be a JSON object"},
      {{"run", "compress", sample(), "--options", "{\"limits\":{}}"}, 0, "\"ok\":true", ""},
      {{"--help"}, 0, "Exit status", ""},
      {{"run", "compress", sample(), "--assets", sample()}, 2, "", "is not a folder"},
      {{"run", "compress", sample(), "--assets", path("fonts")}, 2, "", "LiberationSans-Bold.ttf: it is a directory"},
      // Missing programs are left out; those found are read, also beside options of their own.
      {{"run", "compress", sample(), "--assets", path("some-fonts")}, 0, "\"ok\":true", ""},
      {{"run", "compress", sample(), "--assets", path("some-fonts"), "--options", "{\"assets\":7}"}, 0, "\"ok\":true", ""},
  };
  run_cases(cases);
}

TEST_F(TeskpdfTool, SourcesReachOrganisePages) {
  tesk::testing::OrganiseFixture f;
  tesk::testing::write_file(path("a.pdf"), tesk::testing::organise_pdf(f));
  // The fixture is changed only after a.pdf was written, so a.pdf keeps its three pages headed
  // "Page" while b.pdf gets two headed "Other".
  f.pages = 2;
  f.text = "Other";
  tesk::testing::write_file(path("b.pdf"), tesk::testing::organise_pdf(f));
  const std::string merge = R"({"action":"merge"})";
  // The keys are given as z before y, against alphabetical order, and the second source is the
  // input file again. The merged text must follow the command line: 3 pages of the input, 2 of z
  // and 3 of y, which makes the 8 pages in the reply. Sorting the sources by key would put y's
  // pages first and fail the comparison below.
  auto r = run({"run", "organisePages", path("a.pdf"), "--source", "z=" + path("b.pdf"), "--source",
                "y=" + path("a.pdf"), "--options", merge, "--out", path("out.pdf")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"pageCount\":8"), std::string::npos) << r.out;
  EXPECT_EQ(tesk::testing::page_texts(tesk::testing::read_file(path("out.pdf"))),
            (std::vector<std::string>{"Page 1", "Page 2", "Page 3", "Other 1", "Other 2", "Page 1", "Page 2", "Page 3"}));
  // A plan naming a source key.
  r = run({"run", "organisePages", path("a.pdf"), "--source", "b=" + path("b.pdf"), "--options",
           R"({"pages":[{"source":"b","page":2}]})"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // A source without "=", one with an empty file name and one whose file does not exist all stop
  // in the tool with code 2. The repeated key further down passes the tool and comes back as the
  // engine's error, code 1.
  for (const std::string& bad : {std::string("b"), std::string("b="), std::string("b=/nonexistent.pdf")}) {
    auto u = run({"run", "organisePages", path("a.pdf"), "--source", bad});
    EXPECT_EQ(u.exit_code, 2) << bad;
  }
  // A repeated key is the engine's to refuse.
  r = run({"run", "organisePages", path("a.pdf"), "--source", "b=" + path("b.pdf"), "--source", "b=" + path("b.pdf")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Choose a unique source PDF."), std::string::npos) << r.out;
}

TEST_F(TeskpdfTool, HelpNamesKindsOptionFormsAndExitCodes) {
  auto r = run({"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "  3  " looks for the exit code as an entry of its own, with spaces on both sides, so that a 3
  // inside another number or word does not satisfy the check.
  for (const char* needed : {"compress", "protect", "unprotect", "organisePages", "--options JSON", "--options @FILE",
                             "  3  ", "--assets DIR", "/usr/share/fonts/truetype/liberation2", "--source KEY=FILE"}) {
    EXPECT_NE(r.out.find(needed), std::string::npos) << needed << "\n" << r.out;
  }
  // Kinds the engine refuses are not offered.
  EXPECT_EQ(r.out.find("redact"), std::string::npos) << r.out;
}

// help KIND for every kind the engine runs: each option the job reads (its schema's, or the list
// of a kind without one) with a type, a default and a meaning, and an example that answers ok as
// printed (on the sample; unprotect on what the protect example made).
TEST_F(TeskpdfTool, EveryKindsHelpListsItsOptionsAndItsExampleRuns) {
  const std::string locked = path("locked.pdf");
  // This is a copy of the engine's list, so it can be reordered here. The partition moves protect
  // to the front and leaves the other kinds in their order.
  std::vector<tesk::pdf::JobKind> kinds = tesk::pdf::job_kinds();
  // protect first: its output is unprotect's input.
  std::stable_partition(kinds.begin(), kinds.end(), [](const auto& k) { return k.kind == "protect"; });
  for (const tesk::pdf::JobKind& k : kinds) {
    const std::string kind(k.kind);
    auto help = run({"help", kind});
    ASSERT_EQ(help.exit_code, 0) << kind << "\n" << help.err;
    std::set<std::string> listed;
    std::string example;
    std::istringstream lines(help.out);
    std::string line;
    bool in_options = false, example_next = false;
    while (std::getline(lines, line)) {
      // The flag was set by the "Example:" line of the previous round, so this line is the command
      // itself. It is taken before the heading checks and the flag is cleared at once, which keeps
      // later lines from replacing it.
      if (example_next) {
        example = line;
        example_next = false;
      }
      // A line beginning with "Options" opens the list and the first blank line closes it, so
      // indented lines in other sections of the help are not taken for options.
      if (line.starts_with("Options")) in_options = true;
      else if (line.empty()) in_options = false;
      else if (line == "Example:") example_next = true;
      // "  name               type; default value", then the meaning, indented further.
      if (in_options && line.starts_with("  ") && line[2] != ' ') {
        // The name runs from column 2 to the next space. For "  password   string" the space is at
        // index 10, so substr(2, 8) gives "password". The test on line[2] above has already passed
        // over the deeper indented lines that carry the meanings.
        listed.insert(line.substr(2, line.find(' ', 2) - 2));
        EXPECT_NE(line.find("; default "), std::string::npos) << kind << ": " << line;
      }
    }
    std::set<std::string> expected;
    if (const tesk::pdf::OperationSchema* schema = tesk::pdf::find_operation_schema(kind)) {
      for (const auto& [name, value] : schema->input_schema.get("properties")->as_object()) {
        // "bytes" is the document itself, which the command line supplies as INPUT, so the help
        // does not list it as an option.
        if (name != "bytes") expected.insert(name);
      }
      EXPECT_NE(help.out.find("refuses any other key"), std::string::npos) << kind;
    } else {
      for (std::string_view name : tesk::pdf::unchecked_option_names(kind)) expected.insert(std::string(name));
    }
    // The sets are compared whole, so the test fails both when an option is missing from the help
    // and when the help lists one the job does not read.
    EXPECT_EQ(listed, expected) << kind << "\n" << help.out;
    EXPECT_EQ(help.out.find("It draws text") != std::string::npos, k.traits.draws_text) << kind;

    // "  teskpdf run KIND INPUT --options '{…}' [--out out.pdf]"
    const std::string opening = "--options '";
    // The options are the text between the quote after --options and the next single quote, so an
    // example whose JSON contained a single quote would be cut short here. They are passed on as
    // one argument, with the shell quoting already gone.
    const size_t from = example.find(opening);
    ASSERT_NE(from, std::string::npos) << kind << "\n" << help.out;
    const size_t to = example.find('\'', from + opening.size());
    ASSERT_NE(to, std::string::npos) << kind << ": " << example;
    const std::string options = example.substr(from + opening.size(), to - from - opening.size());
    const bool has_out = example.find("--out out.pdf") != std::string::npos;
    EXPECT_EQ(has_out, k.traits.makes_document) << kind << ": " << example;
    // The example's file names are placeholders, replaced here by real paths. An example that
    // reads locked.pdf gets the file the protect example wrote earlier in this loop, which is why
    // protect must come first and must write to that path.
    const std::string input = example.find(" locked.pdf ") != std::string::npos ? locked : sample();
    std::vector<std::string> args{"run", kind, input, "--options", options};
    const std::string out = kind == "protect" ? locked : path(kind + ".pdf");
    if (has_out) {
      args.push_back("--out");
      args.push_back(out);
    }
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << kind << ": " << example << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << kind << "\n" << r.out;
    if (has_out) {
      EXPECT_TRUE(is_pdf(out)) << kind;
    } else {
      // A kind whose example has no --out must not have made a document. If it had, the tool would
      // say on stderr that the document was not written, so the absence of that note confirms the
      // makes_document trait from the other side.
      EXPECT_EQ(r.err.find("was not written"), std::string::npos) << kind << " made a document\n" << r.err;
    }
  }
}

// The manual page names every kind, and names the kinds with a contract where it says that
// they refuse keys their schema does not name.
TEST(TeskpdfManual, NamesEveryKindAndTheKindsThatRefuseUnknownKeys) {
  const auto bytes = tesk::testing::read_file(std::string(TESK_SOURCE_DIR) + "/packaging/teskpdf.1");
  const std::string page(bytes.begin(), bytes.end());
  const size_t contract = page.find("have a contract");
  ASSERT_NE(contract, std::string::npos);
  // Cuts out the text from the last paragraph mark before the phrase to the next section heading.
  // The kinds with a contract are looked up in this part only, because the whole page names the
  // other kinds too.
  const size_t from = page.rfind("\n.PP", contract);
  const std::string paragraph = page.substr(from, page.find("\n.SH", contract) - from);
  EXPECT_NE(paragraph.find("is refused"), std::string::npos) << paragraph;
  for (const tesk::pdf::JobKind& k : tesk::pdf::job_kinds()) {
    const std::string kind(k.kind);
    EXPECT_NE(page.find(kind), std::string::npos) << kind;
    // The comma or space after the name keeps a kind from matching as the start of a longer one:
    // "compress," is not found in "compressImages,". The comparison runs both ways, so a kind
    // without a schema that is listed here fails as well.
    EXPECT_EQ(paragraph.find(kind + ",") != std::string::npos || paragraph.find(kind + " ") != std::string::npos,
              tesk::pdf::find_operation_schema(kind) != nullptr)
        << kind << "\n" << paragraph;
  }
}

// Where the document and the reply go: --out only for kinds that make one, a note when it is
// not written, "-" for stdin and stdout, --text and --dir, --version and help KIND.
TEST_F(TeskpdfTool, OutputRulesStreamsTextImagesAndKindHelp) {
  // Codes 2 and 3 divide the output errors. An --out for a kind that makes no document and a --dir
  // that is not a folder are refused as arguments, while an --out path that runs through a regular
  // file fails as an output, code 3.
  const Case cases[] = {
      {{"--version"}, 0, "teskpdf 2.", ""},
      {{"help", "extractImages"}, 0, "maxImages", ""},
      {{"help", "compressImages"}, 0, "Result keys", ""},
      {{"help", "compress"}, 0, "--out OUT.pdf", ""},
      {{"help", "nosuchkind"}, 2, "", "unknown job kind nosuchkind"},
      {{"run", "extractText", sample(), "--out", path("text.pdf")}, 2, "", "extractText makes no document"},
      {{"run", "compress", sample()}, 0, "\"ok\":true", "the output document was not written"},
      {{"run", "compress", sample(), "--out", sample() + "/inside.pdf"}, 3, "", "is not a folder"},
      {{"run", "compress", sample(), "--text"}, 2, "", "unknown argument: --text"},
      {{"run", "extractImages", sample(), "--dir", sample()}, 2, "", "is not a folder"},
  };
  run_cases(cases);
  // The refused --out must not leave even an empty file behind.
  EXPECT_FALSE(fs::exists(path("text.pdf")));

  // stdin in, the document on stdout, the reply on stderr.
  auto piped = run_command({"/bin/sh", "-c", "exec \"$0\" run compress - --out - < \"$1\"", tool(), sample()});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("%PDF-", 0), 0u);
  EXPECT_NE(piped.err.find("\"ok\":true"), std::string::npos) << piped.err;

  auto text = run({"run", "extractText", sample(), "--text"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_FALSE(text.out.empty());
  EXPECT_EQ(text.out.find("\"ok\""), std::string::npos) << text.out;
  // --text runs without words unless the options ask for them: a reply limit that the words
  // would pass is met by the text alone.
  const std::string small_reply = R"("limits":{"maxOutputBytes":8000})";
  auto lean = run({"run", "extractText", sample(), "--text", "--options", "{" + small_reply + "}"});
  EXPECT_EQ(lean.exit_code, 0) << lean.err;
  EXPECT_EQ(lean.out, text.out);
  auto asked = run({"run", "extractText", sample(), "--text", "--options", R"({"includeWords":true,)" + small_reply + "}"});
  EXPECT_EQ(asked.exit_code, 1) << asked.out;
  EXPECT_NE(asked.out.find("LIMIT_EXCEEDED"), std::string::npos) << asked.out;

  fs::create_directories(path("images"));
  auto images = run({"run", "extractImages", tesk::testing::fixture_path("images/extract_jpegs.pdf"), "--dir", path("images")});
  EXPECT_EQ(images.exit_code, 0) << images.err;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(path("images"))) {
    ++files;
    // Each file in the folder must appear under its own name in the printed reply, so that a
    // caller can tell from the reply which image is in which file.
    EXPECT_NE(images.out.find("\"fileName\":\"" + entry.path().filename().string() + "\""), std::string::npos)
        << entry.path();
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(images.out.find("\"bytes\""), std::string::npos);  // written to files, not printed
}

// Kinds without a contract pass over keys they do not use; the tool names each such key on
// stderr and the job runs as it would without it. Kinds with a contract refuse them.
TEST_F(TeskpdfTool, WarnsOfOptionsTheJobDoesNotUse) {
  const std::string pages = path("pages.pdf");
  tesk::testing::write_file(pages, tesk::testing::organise_pdf(tesk::testing::OrganiseFixture{}));
  struct WarnCase {
    std::string kind;
    std::string options;
    int exit_code;
    std::vector<std::string> warned;  // each must be named in a warning
    // Rows that leave this out run on the sample. The organisePages row gives its own file,
    // written at the start of the test.
    std::string input = sample();
  };
  const WarnCase cases[] = {
      {"compress", R"({"pasword":"x"})", 0, {"\"pasword\""}},
      {"compress", R"({"password":"","limits":{"maxPage":3,"maxPages":5}})", 0, {"\"maxPage\" in \"limits\""}},
      // A password protect reads is not one compress opens with.
      {"compress", R"({"currentPassword":"x","openPassword":"y"})", 0,
       {"\"currentPassword\"", "\"openPassword\""}},
      {"protect", R"({"openPassword":"a","ownerPassword":"b","permissions":{"printing":true},"limits":{}})", 0, {}},
      {"unprotect", R"({"currentPassword":"","open":"a"})", 0, {"\"open\""}},
      {"extractText", R"({"includeWords":false,"chunkSize":1,"startPage":1,"maxchars":5})", 0, {"\"maxchars\""}},
      {"search", R"({"query":"a","maxMatches":1,"pages":[1],"cursor":0})", 0, {}},
      {"inspect", R"({"bytes":{"$bytes":[]},"bytesPath":"x","assets":{}})", 0, {}},
      {"organisePages", R"({"action":"rotate","angle":90,"pageNumbers":[1],"rotationDelta":90})", 0,
       {"\"rotationDelta\""}, pages},
      // Refused by the job's own contract, so no warning is needed.
      {"readOutline", R"({"bogus":1})", 1, {}},
  };
  for (const auto& c : cases) {
    auto r = run({"run", c.kind, c.input, "--options", c.options});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.kind << " " << c.options << "\n" << r.out << r.err;
    size_t warnings = 0;
    for (size_t at = r.err.find("warning:"); at != std::string::npos; at = r.err.find("warning:", at + 1)) ++warnings;
    // The count must match exactly, not only the names: a row with an empty list requires that no
    // warning is printed, so a known option that the tool wrongly reports fails here too.
    EXPECT_EQ(warnings, c.warned.size()) << c.kind << " " << c.options << "\n" << r.err;
    for (const std::string& name : c.warned) {
      EXPECT_NE(r.err.find(name), std::string::npos) << c.kind << " " << c.options << "\n" << r.err;
    }
  }
  // The unused key changes nothing in the reply.
  auto plain = run({"run", "extractText", sample(), "--options", R"({"chunkSize":1})"});
  // Option names are case sensitive: chunksize is an unused key beside the real chunkSize. Had it
  // been read as chunkSize, its value 5 would compete with the 1 given, so the test requires the
  // same stdout as without it.
  auto typo = run({"run", "extractText", sample(), "--options", R"({"chunkSize":1,"chunksize":5})"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(typo.out, plain.out);
  EXPECT_NE(typo.err.find("\"chunksize\""), std::string::npos) << typo.err;

  auto help = run({"help", "protect"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* name : {"openPassword", "ownerPassword", "permissions", "currentPassword"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name << "\n" << help.out;
  }
}

// What --out names before the run, and what must hold after it.
TEST_F(TeskpdfTool, OutputReplacesOnlyRegularFilesAndWritesThroughLinks) {
  // What is at the --out path when the tool starts. NoParent differs from Missing in that the
  // folder is absent as well, and the tool is expected to report that rather than create it.
  enum class Kind { Missing, Regular, LinkToRegular, Fifo, Directory, LinkToDirectory, DanglingLink, NoParent };
  struct Case {
    const char* name;
    Kind kind;
    int exit_code;
    const char* err_contains;
  };
  const Case cases[] = {
      {"missing", Kind::Missing, 0, ""},
      {"regular", Kind::Regular, 0, ""},
      {"link to a regular file", Kind::LinkToRegular, 0, ""},
      {"fifo", Kind::Fifo, 3, "is not a regular file"},
      {"directory", Kind::Directory, 3, "is not a regular file"},
      {"link to a directory", Kind::LinkToDirectory, 3, "is not a regular file"},
      {"dangling link", Kind::DanglingLink, 3, "No such file or directory"},
      {"missing folder", Kind::NoParent, 3, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir_ / c.name;
    // Each case works in a folder of its own, so the search for leftover temporary files at the
    // end of the loop sees only what this run left.
    fs::create_directories(here);
    std::string out = (here / "out.pdf").string();
    const std::string target = (here / "target.pdf").string();
    switch (c.kind) {
      case Kind::Missing: break;
      case Kind::Regular: tesk::testing::write_file(out, {'o', 'l', 'd'}); break;
      case Kind::LinkToRegular:
        tesk::testing::write_file(target, {'o', 'l', 'd'});
        fs::create_symlink(target, out);
        break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); break;
      case Kind::Directory: fs::create_directories(out); break;
      case Kind::LinkToDirectory:
        fs::create_directories(here / "folder");
        fs::create_symlink(here / "folder", out);
        break;
      case Kind::DanglingLink: fs::create_symlink(here / "nowhere.pdf", out); break;
      case Kind::NoParent: out = (here / "absent" / "out.pdf").string(); break;
    }
    // symlink_status looks at the link itself and does not follow it, so a link replaced by a
    // regular file would show as a changed type. For the missing folder the type is "not found"
    // both before and after the run.
    const auto before = fs::symlink_status(out).type();
    auto r = run({"run", "compress", sample(), "--out", out});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(is_pdf(out));
      if (c.kind == Kind::LinkToRegular) {
        EXPECT_TRUE(fs::is_symlink(out));  // the link stays; its target holds the output
        EXPECT_TRUE(is_pdf(target));
      }
    } else {
      EXPECT_EQ(fs::symlink_status(out).type(), before);  // what the path named is untouched
    }
    // No temporary file is left beside the output.
    for (const auto& entry : fs::directory_iterator(here)) {
      EXPECT_EQ(entry.path().filename().string().find(".teskpdf-"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(TeskpdfTool, OutputModeKeptForExistingFilesAndNeverWiderThanTheInput) {
  struct Case {
    mode_t input_mode;
    mode_t umask;
    std::optional<mode_t> existing_mode;
    mode_t expected;
  };
  // A new file gets the input's mode less the umask: 0666 with umask 077 leaves 0600. An existing
  // file keeps its own mode whatever the input's is, so in the last row 0640 stays although the
  // input is 0600.
  const Case cases[] = {
      {0600, 022, std::nullopt, 0600},  // a private input gives a private output
      {0644, 022, std::nullopt, 0644},
      {0666, 077, std::nullopt, 0600},  // the umask still applies
      {0644, 022, 0600, 0600},          // an existing private file stays private
      {0600, 022, 0640, 0640},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string input = input_with_mode(c.input_mode);
    std::string out = path("out-" + std::to_string(n++) + ".pdf");
    if (c.existing_mode) {
      // The old file is prepared before the umask changes, and chmod sets its bits exactly, so the
      // umask of the case affects only what the tool creates.
      tesk::testing::write_file(out, {'o', 'l', 'd'});
      ::chmod(out.c_str(), *c.existing_mode);
    }
    // A child process inherits the umask, so it is set here in the test process just for the run.
    // It is put back before the ASSERT, which returns from the test on failure and would otherwise
    // leave the changed umask to later tests.
    mode_t saved = ::umask(c.umask);
    auto r = run({"run", "compress", input, "--out", out});
    ::umask(saved);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(is_pdf(out));
    EXPECT_EQ(mode_of(out), c.expected) << std::oct << mode_of(out);
  }
}

TEST_F(TeskpdfTool, OutputKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  std::string out = path("owned.pdf");
  tesk::testing::write_file(out, {'o', 'l', 'd'});
  // The user and group numbers differ, so mixing up the two would be noticed. chown takes plain
  // numbers, so no such account has to exist on the machine.
  ASSERT_EQ(::chown(out.c_str(), 4321, 4322), 0);
  auto r = run({"run", "compress", sample(), "--out", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_TRUE(is_pdf(out));
}

}  // namespace

namespace {

// One text field "name" on one page.
std::string form_pdf() {
  // Object 4 is both the form field and its widget on the page, which is why the form's /Fields
  // and the page's /Annots both point to it. It has no appearance stream, so filling it means
  // drawing the text, and that needs a font.
  return tesk::testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /DA (/Helv 0 Tf 0 g) >> >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>"},
       {4, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [72 700 300 720] /P 3 0 R >>"}},
      "<< /Size 5 /Root 1 0 R >>");
}

}  // namespace

TEST_F(TeskpdfTool, AssetsReachTheJobsThatDraw) {
  const std::string form = path("form.pdf");
  const std::string text = form_pdf();
  tesk::testing::write_file(form, std::vector<uint8_t>(text.begin(), text.end()));
  fs::create_directories(path("no-fonts"));
  const std::string options = "{\"values\":{\"name\":\"Ada\"}}";
  // An empty folder is accepted as an argument, so the failure comes from the job, code 1 with
  // ASSET_MISSING, and not from the argument checks. This part needs no installed fonts and runs
  // before the skip below.
  auto missing = run({"run", "fillForm", form, "--options", options, "--assets", path("no-fonts")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("\"code\":\"ASSET_MISSING\""), std::string::npos) << missing.out;
  const std::string fonts = "/usr/share/fonts/truetype/liberation2";
  if (!fs::exists(fonts + "/LiberationSans-Regular.ttf")) GTEST_SKIP() << "fonts-liberation2 not installed";
  // The second round gives no --assets at all and must still fill the field, so the tool has to
  // find fonts without being told where they are.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--assets", fonts}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"run", "fillForm", form, "--options", options, "--out", path("filled.pdf")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("widget_appearances"), std::string::npos) << r.out;
    EXPECT_TRUE(is_pdf(path("filled.pdf")));
  }
}
