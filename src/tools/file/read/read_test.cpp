/*
 * Drives the Read tool end to end: each test writes real files into a temporary workspace, sends
 * raw JSON arguments through Execute and compares the text, metadata and media that come back.
 * Every Run builds a new tool from the fixture's current context, engine and model, so a test
 * changes behaviour by assigning those fields between calls. The file tracker is shared through
 * the context, so an earlier read in a session can change what a later one returns. Expected
 * anchors and snapshot ids are computed with the resource functions rather than written out.
 */
#include "tools/file/read/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/standard/cycle_snapshot.h"
#include "testkit/temp_dir.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::file::read {
namespace {

namespace fs = std::filesystem;

// Hands back whatever outline the test has set and remembers the last request, so a test can check
// which path was asked for, and through calls whether the engine was asked at all.
class FakeEngine : public Engine {
 public:
  std::optional<read::Outline> Outline(const base::Context&, const OutlineRequest& request,
                                       std::string* reason) override {
    ++calls;
    last_path = request.path;
    wanted_fixes = request.wants_fixes;
    // With no outline set the engine gives a reason and nullopt; the "no outline" case expects
    // Read to go on without a prefix.
    if (!outline) {
      *reason = "no outline support";
      return std::nullopt;
    }
    return outline;
  }
  std::optional<read::Outline> outline;
  int calls = 0;
  std::string last_path;
  bool wanted_fixes = false;
};

// Replaces one fixed word, so a test can tell text that went through redaction from text taken
// straight from the file.
class Redactor : public ToolSecretRedactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string out(text);
    // The search starts again from the front after each replacement. It ends because the
    // replacement does not contain the seven-byte word being looked for.
    for (size_t at; (at = out.find("hunter2")) != std::string::npos;) out.replace(at, 7, "[REDACTED]");
    return out;
  }
};

// Member order matters: tctx is built from dir and tracker is taken from tctx, and members are
// initialized in the order they are declared.
struct Fixture {
  testkit::TempDir dir;
  ToolContext tctx = tooltest_fakes::WorkspaceContext(dir.Path().string());
  // The same tracker the context holds, kept at hand so that tests can ask which revision a
  // session has on record.
  std::shared_ptr<filetrack::Tracker> tracker = tctx.file_tracker;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Not connected to tctx by default. Tests that need stored artifacts assign artifact_resolver
  // themselves, and the others see a session without a store.
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> store =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
  sd::Model model;

  std::string Write(const std::string& name, std::string_view bytes) {
    std::string p = (dir.Path() / name).string();
    tooltest_fakes::PutFile(p, bytes);
    return p;
  }
  // Passes args on as written, so tests can send unknown or wrongly typed arguments. A refused
  // read is still a successful Result whose is_error flag is set, which is why the outer Result is
  // expected to hold a value in failure tests too.
  sd::ToolResult Run(const std::string& args, const std::string& session = "s") {
    sd::ToolRequest r;
    r.name = "Read";
    r.call_id = "c1";
    r.session_id = sd::SessionID(session);
    r.arguments = base::RawJson::Unchecked(args);
    sd::CycleSnapshot snap;
    snap.model = model;
    // The model reaches the tool through the cycle snapshot on the context, not through the
    // request, so a change to the model field counts from the next Run.
    auto ctx = sd::WithCycleSnapshot(base::Context::Background(), snap);
    auto out = New(tctx, engine)->Execute(ctx, r);
    EXPECT_TRUE(out);
    return *out;
  }
  // Returns only the first content part, and an empty string if there is none or it is not text.
  // Media parts have to be checked through Run.
  std::string Text(const std::string& args, const std::string& session = "s") {
    auto r = Run(args, session);
    return r.content.empty() || !r.content[0].text ? "" : r.content[0].text->text;
  }
};

std::string Anchor(int line, std::string_view text) {
  return resource::Anchor(line, text).String();
}

// Computed with an empty path, yet compared with ids that Read reports for real files, so these
// tests hold only while the id depends on the bytes alone.
std::string Snap(std::string_view bytes) { return resource::Snapshot("", bytes).id; }

TEST(ReadText, Rendering) {
  struct Case {
    std::string name, bytes, args, body;
    bool eof;
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format("l{}\n", i);
  std::vector<Case> cases = {
      {"empty", "", "", "(empty file: 0 bytes)\n" + Anchor(1, "") + " | ", true},
      {"final newline", "a\nb\n", "", Anchor(1, "a") + " | a\n" + Anchor(2, "b") + " | b", true},
      {"no final newline", "a\nb", "", Anchor(1, "a") + " | a\n" + Anchor(2, "b") + " | b", true},
      {"crlf", "a\r\nb\r\n", "", Anchor(1, "a") + " | a\n" + Anchor(2, "b") + " | b", true},
      {"invalid utf8", "x\xff\xfey\n", "",
       Anchor(1, "x\xff\xfey") + " | x\xEF\xBF\xBDy", true},
      {"offset 0", ten, R"(,"offset":0,"limit":1)", Anchor(1, "l1") + " | l1", false},
      {"offset 1", ten, R"(,"offset":1,"limit":1)", Anchor(1, "l1") + " | l1", false},
      {"offset 3 limit 5", ten, R"(,"offset":3,"limit":5)",
       fmt::format("{} | l3\n{} | l4\n{} | l5\n{} | l6\n{} | l7", Anchor(3, "l3"), Anchor(4, "l4"),
                   Anchor(5, "l5"), Anchor(6, "l6"), Anchor(7, "l7")),
       false},
      {"offset past end", ten, R"(,"offset":50)", "", true},
  };
  // A new fixture for each case keeps a read of f.txt from meeting the tracker record of the case
  // before.
  for (const auto& c : cases) {
    Fixture f;
    f.Write("f.txt", c.bytes);
    // The blanks around f.txt check that the path is trimmed, since the header and the source
    // metadata show it without them. The extra arguments bring their own leading comma.
    auto r = f.Run(R"({"file_path":" f.txt ")" + c.args + "}");
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.content[0].text->text;
    std::string head = "f.txt\nsnapshot: " + Snap(c.bytes) + "\n";
    // With no lines to show, the result ends right after the snapshot id, so the header's last
    // newline is dropped from the expected text.
    std::string want = c.body.empty() ? head.substr(0, head.size() - 1) : head + c.body;
    EXPECT_EQ(r.content[0].text->text, want) << c.name;
    EXPECT_EQ(r.metadata.at("source"), "f.txt") << c.name;
  }
}

TEST(ReadText, UnchangedNoticeAndTracking) {
  Fixture f;
  std::string path = f.Write("a.go", "package a\n");
  std::string full = f.Text(R"({"file_path":"a.go"})");
  EXPECT_EQ(*f.tracker->Revision(sd::SessionID("s"), path), Snap("package a\n"));
  std::string notice = "a.go\nsnapshot: " + Snap("package a\n") +
                       "\nFile unchanged since last read. The earlier result in this conversation "
                       "is still current; pass offset=1 to read it again.";
  // The first read put this snapshot on record for session "s", so the same call now gets the
  // short notice instead of the text.
  EXPECT_EQ(f.Text(R"({"file_path":"a.go"})"), notice);
  // Selects the same lines as a call without an offset, but an explicit offset=1 gets the full
  // text even though the file is unchanged.
  EXPECT_EQ(f.Text(R"({"file_path":"a.go","offset":1})"), full);
  EXPECT_EQ(f.Text(R"({"file_path":"a.go"})", "other"), full);  // another session

  // A partial read records too, so that a later write may go ahead.
  std::string b = f.Write("b.txt", "1\n2\n3\n");
  f.Text(R"({"file_path":"b.txt","offset":2,"limit":1})");
  EXPECT_EQ(*f.tracker->Revision(sd::SessionID("s"), b), Snap("1\n2\n3\n"));
}

TEST(ReadText, RedactsTextButAnchorsStoredLine) {
  Fixture f;
  f.tctx.redactor = std::make_shared<Redactor>();
  f.Write("s.env", "KEY=hunter2\n");
  // Only the displayed text is redacted. Snapshot and anchor come from the stored bytes; made from
  // the redacted text, they would not match the file on disk.
  EXPECT_EQ(f.Text(R"({"file_path":"s.env"})"),
            "s.env\nsnapshot: " + Snap("KEY=hunter2\n") + "\n" + Anchor(1, "KEY=hunter2") +
                " | KEY=[REDACTED]");
}

TEST(ReadText, Failures) {
  Fixture f;
  // This file really exists, as y inside a folder named "x:", so the refusal must come from the
  // form of the argument and not from a failed lookup.
  f.Write("x://y", "exists");
  std::string big = f.Write("big.bin", "");
  // Grows the empty file to one byte over the limit without writing 50 MiB of data; the new range
  // reads as zero bytes.
  ASSERT_EQ(truncate(big.c_str(), kMaxFileBytes + 1), 0);
  std::string at_limit = f.Write("limit.txt", "");
  ASSERT_EQ(truncate(at_limit.c_str(), kMaxFileBytes), 0);
  std::string fifo = (f.dir.Path() / "pipe").string();
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang. The expected
  // outcome is an immediate "invalid argument" error.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = (f.dir.Path() / "missing.txt").string();
  struct Case {
    std::string args, text;
  };
  // A foreign argument such as uri is refused even beside a file_path. The missing-file message
  // names the path as the caller gave it, while the stat text inside it carries the resolved
  // absolute path.
  std::vector<Case> cases = {
      {R"({"file_path":"a","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"path":"a"})", "Tool error: path is not an argument of this tool"},
      {R"({"file_path":1})", "Tool error: invalid arguments JSON: json: /file_path: want string, got number"},
      {R"({"file_path":"  "})", "Tool error: invalid read arguments: file_path is required"},
      {R"({"file_path":"x://y"})",
       "Tool error: invalid read arguments: file_path must be a filesystem path, not a URI"},
      {R"({"file_path":"missing.txt"})",
       "Tool error: resource not found: missing.txt: stat " + missing +
           ": no such file or directory"},
      {R"({"file_path":"big.bin"})",
       "Tool error: resource too large: file size 52428801 exceeds limit 52428800"},
      {R"({"file_path":"pipe"})",
       "Tool error: read file resource: read " + fifo + ": invalid argument"},
      {R"({"file_path":"/etc/hostname"})",
       "Tool error: permission profile denied read access to /etc/hostname"},
  };
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_EQ(r.content[0].text->text, c.text) << c.args;
  }
  // Exactly 50 MiB passes the size check (its zero bytes then make it a binary file).
  EXPECT_EQ(f.Text(R"({"file_path":"limit.txt"})"),
            "Tool error: unsupported modality: current model does not support file input");
}

TEST(ReadDirectory, BoundedListing) {
  Fixture f;
  // Zero-padded numbers make name order equal numeric order, which the expected first and last
  // entries rely on.
  for (int i = 0; i < 1005; ++i) f.Write(fmt::format("d/f{:04}", i), "");
  fs::create_directories(f.dir.Path() / "d" / "a-sub");
  f.Write("d/.hidden", "");
  // 1007 entries: ".hidden", "a-sub/", "f0000" ...
  auto first = f.Run(R"({"file_path":"d"})");
  std::string text = first.content[0].text->text;
  EXPECT_TRUE(text.starts_with("d\n.hidden\na-sub/\nf0000\n")) << text.substr(0, 60);
  // Without a limit 200 entries are shown: .hidden, a-sub/ and f0000 to f0197. That leaves 1007 -
  // 200 = 807.
  EXPECT_TRUE(text.ends_with("f0197\n[bounded directory listing: 807 more entries]"));
  EXPECT_EQ(first.metadata.count("source"), 1u);
  // A limit of 5000 is cut to 1000, so the last name is f0997 and 7 entries remain.
  auto capped = f.Text(R"({"file_path":"d","limit":5000})");
  EXPECT_TRUE(capped.ends_with("f0997\n[bounded directory listing: 7 more entries]"));
  // For a folder the offset is a number of entries to skip, not a 1-based position: 1 skips
  // .hidden, two are shown, and 1007 - 1 - 2 = 1004 remain.
  EXPECT_EQ(f.Text(R"({"file_path":"d","offset":1,"limit":2})"),
            "d\na-sub/\nf0000\n[bounded directory listing: 1004 more entries]");
  EXPECT_EQ(f.Text(R"({"file_path":"d","offset":1005})"), "d\nf1003\nf1004");
}

Symbol Sym(std::string kind, std::string name, int line, std::vector<Symbol> children = {}) {
  Symbol s;
  s.kind = std::move(kind);
  s.name = std::move(name);
  s.start_line = line;
  s.children = std::move(children);
  return s;
}

TEST(ReadOutline, Prefix) {
  std::string big(20000, 'x');
  // The size is 10 + 20000 + 1 = 20011 bytes, above kOutlineStructureBytes (16384), so the
  // structure block is due.
  big = "package a\n" + big + "\n";
  read::Outline nested;
  nested.symbols = {Sym("type", "Server", 3, {Sym("method", "Run", 12)}), Sym("function", "main", 40)};
  read::Outline hundred;
  for (int i = 0; i < 100; ++i) hundred.symbols.push_back(Sym("function", fmt::format("f{}", i), i + 1));
  read::Outline seven;
  // Seven problems, of which five are listed and the rest counted as "… 2 more". Only the first is
  // marked missing and has a suggestion, which covers both labels and the fix line.
  for (int i = 1; i <= 7; ++i) {
    Diagnostic d{.line = i, .column = 2, .message = fmt::format("m{}", i), .missing = i == 1};
    if (i == 1) d.suggestion = "insert \"}\" at the end of the file";
    seven.diagnostics.push_back(d);
  }
  std::string head = "\n[structure of this file, not its content — 20011 bytes total; read a range "
                     "with offset/limit to see a part]\n";
  struct Case {
    std::string name, file, bytes, args;
    std::optional<read::Outline> outline;
    std::string prefix;  // between the header and the first line
  };
  // Line numbers are right-aligned to five columns and a child row is shifted by two more, as the
  // method under Server shows. The structure block needs a large file read without offset or
  // limit, while syntax problems are also shown for the six-byte b.py.
  std::vector<Case> cases = {
      {"structure", "a.go", big, "", nested,
       head + "    3  type      Server\n     12  method    Run\n   40  function  main\n"
              "[content follows]\n\n"},
      {"limit shows none", "a.go", big, R"(,"limit":1)", nested, ""},
      {"offset 2 shows none", "a.go", big, R"(,"offset":2)", nested, ""},
      {"unknown language", "a.txt", big, "", nested, ""},
      {"no outline", "a.go", big, "", std::nullopt, ""},
      {"small file no structure", "a.go", "package a\n", "", nested, ""},
      {"seven diagnostics", "b.py", "x = (\n", "", seven,
       "\n[syntax problems in this file, found while reading it]\n"
       "  1:2  missing: m1\n        fix: insert \"}\" at the end of the file\n"
       "  2:2  unexpected: m2\n  3:2  unexpected: m3\n  4:2  unexpected: m4\n"
       "  5:2  unexpected: m5\n  … 2 more\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.engine->outline = c.outline;
    f.Write(c.file, c.bytes);
    std::string text = f.Text(R"({"file_path":")" + c.file + "\"" + c.args + "}");
    std::string header = c.file + "\nsnapshot: " + Snap(c.bytes) + "\n";
    ASSERT_TRUE(text.starts_with(header)) << c.name;
    std::string rest = text.substr(header.size());
    size_t first_line = rest.find(c.args.find("offset") != std::string::npos ? "2#" : "1#");
    EXPECT_EQ(rest.substr(0, first_line), c.prefix) << c.name;
  }

  Fixture f;
  f.engine->outline = hundred;
  f.Write("h.go", big);
  std::string text = f.Text(R"({"file_path":"h.go"})");
  EXPECT_NE(text.find("   80  function  f79\n  … 20 more declaration(s); Outline({file_path: "
                      "\"h.go\"}) lists them all\n[content follows]\n\n"),
            std::string::npos);
  EXPECT_TRUE(f.engine->wanted_fixes);
  // The engine is given the resolved absolute path, although the argument was relative.
  EXPECT_EQ(f.engine->last_path, (f.dir.Path() / "h.go").string());

  Fixture large;
  large.engine->outline = nested;
  // This is 2097152 bytes, well below kMaxFileBytes, so the file may be read and only the outline
  // step is skipped.
  large.Write("big.go", std::string(2 << 20, 'a'));
  large.Text(R"({"file_path":"big.go"})");
  EXPECT_EQ(large.engine->calls, 0);  // above the parse bound: never parsed
}

TEST(ReadMedia, ImagesAndNativeFiles) {
  Fixture f;
  // Not decodable, so it passes through preparation unchanged.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really";
  f.Write("p.png", png);
  f.Write("p.bmp", "BM" + std::string(100, '\0'));
  // The explicit lengths keep the embedded zero bytes, which a plain C string would cut off. The
  // next file shows that a .txt name does not make such bytes count as text.
  f.Write("blob.dat", std::string("ab\0cd", 5));
  f.Write("u16.txt", std::string("h\0i\0", 4));
  EXPECT_EQ(f.Text(R"({"file_path":"p.png"})"),
            "Tool error: unsupported modality: current model does not support image input");
  EXPECT_EQ(f.Text(R"({"file_path":"blob.dat"})"),
            "Tool error: unsupported modality: current model does not support file input");
  EXPECT_EQ(f.Text(R"({"file_path":"u16.txt"})"),
            "Tool error: unsupported modality: current model does not support file input");

  // The refusals above used the default model, which accepts neither kind; the same files are now
  // read with both enabled.
  f.model.capabilities.image_input = true;
  f.model.capabilities.file_input = true;
  auto image = f.Run(R"({"file_path":"p.png"})");
  ASSERT_FALSE(image.is_error) << image.content[0].text->text;
  EXPECT_EQ(image.content[0].text->text, "p.png\nRead image file [image/png]");
  ASSERT_EQ(image.content.size(), 2u);
  EXPECT_EQ(image.content[1].image->data, png);
  // at() throws when a key is missing, so this requires artifact_id to be present and empty, not
  // merely absent.
  EXPECT_EQ(image.metadata.at("artifact_id"), "");  // no store in this session

  // Once a resolver is set, the same read also stores the image and puts the artifact's id in both
  // the metadata and the image part.
  f.tctx.artifact_resolver = FixedArtifactResolver(f.store);
  auto stored = f.Run(R"({"file_path":"p.png"})");
  EXPECT_EQ(stored.metadata.at("artifact_id"), "art-1");
  EXPECT_EQ(stored.content[1].image->artifact->id.String(), "art-1");

  // An image format that cannot go inline is not an error even with image input enabled: the
  // result is a single text part that says what to do.
  auto bmp = f.Run(R"({"file_path":"p.bmp"})");
  ASSERT_FALSE(bmp.is_error);
  ASSERT_EQ(bmp.content.size(), 1u);
  EXPECT_EQ(bmp.content[0].text->text,
            "p.bmp\n[Image omitted: bmp images are not accepted inline; convert it to png or jpeg]");

  auto blob = f.Run(R"({"file_path":"blob.dat","pages":"1-3"})");  // pages ignored: not a PDF
  ASSERT_FALSE(blob.is_error) << blob.content[0].text->text;
  EXPECT_TRUE(blob.content[0].text->text.starts_with("blob.dat\nRead file ["));
  EXPECT_EQ(blob.content[1].file->data, std::string("ab\0cd", 5));
}

// A plain PDF of n empty pages, written by hand with a correct cross-reference table.
std::string HandMadePdf(int n) {
  // Object numbers are vector positions plus one: 1 is the catalog, 2 the page tree, and pages
  // start at 3, hence 3 + i in the Kids list. The pages inherit MediaBox from the page tree.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} /MediaBox [0 0 200 200] >>",
                                kids, n));
  for (int i = 0; i < n; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the table needs the byte where "N 0 obj"
    // begins. The first offset is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  // The count includes the free entry numbered 0, so 30 pages make 32 objects and 33 entries. Each
  // entry must be exactly 20 bytes, so the blank before each newline has to stay.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  // fmt leaves percent signs alone, so this writes both signs of the end marker as the format
  // requires.
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

// Returns standard output and standard error together and drops the exit status, so callers judge
// by the text: an empty string is what a quiet, successful run gives.
std::string Qpdf(const std::string& args) {
  std::string out;
  FILE* p = popen(("qpdf " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(ReadPdf, PageSelection) {
  if (std::system("qpdf --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the qpdf program (and its library) is not installed; scripts/deps adds it";
  }
  Fixture f;
  f.Write("hand.pdf", HandMadePdf(30));
  // The fixture as the qpdf program writes it (object streams and all).
  std::string doc = (f.dir.Path() / "doc.pdf").string();
  ASSERT_EQ(Qpdf("--object-streams=generate " + f.dir.Path().string() + "/hand.pdf " + doc), "");
  f.Write("broken.pdf", "%PDF-1.4\nnothing here\n");

  struct Case {
    std::string pages, error;
    int count;
  };
  // The document has 30 pages. Repeated pages count once, so "9,1,9" gives 2, and "2,7-9" gives 1
  // + 3 = 4. "1-20" sits exactly at the limit, "1-25" is refused although those pages exist, and
  // "31" is past the end.
  std::vector<Case> cases = {
      {"2-4", "", 3},
      {"3", "", 1},
      {"2,7-9", "", 4},
      {"9,1,9", "", 2},
      {"1-20", "", 20},
      {"1-25", "page selection \"1-25\" covers 25 pages; the limit is 20 per read", 0},
      {"abc", "invalid page selection \"abc\": error at * in numeric range *abc: unexpected "
              "character", 0},
      {"31", "invalid page selection \"31\": error in numeric range 31: number 31 out of range", 0},
  };
  f.model.capabilities.pdf_input = true;
  for (const auto& c : cases) {
    auto r = f.Run(R"({"file_path":"doc.pdf","pages":")" + c.pages + "\"}");
    std::string text = r.content[0].text->text;
    if (!c.error.empty()) {
      EXPECT_TRUE(text.starts_with("Tool error: invalid read arguments: " + c.error)) << text;
      continue;
    }
    ASSERT_FALSE(r.is_error) << c.pages << ": " << text;
    ASSERT_EQ(r.content.size(), 2u);
    const auto& part = *r.content[1].file;
    EXPECT_EQ(part.mime_type, "application/pdf");
    std::string cut = (f.dir.Path() / "cut.pdf").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before qpdf opens it on the next line.
    std::ofstream(cut, std::ios::binary) << part.data;
    EXPECT_EQ(Qpdf("--show-npages " + cut), std::to_string(c.count) + "\n") << c.pages;
    // The size shown is that of the cut document, not of doc.pdf.
    EXPECT_EQ(text, fmt::format("doc.pdf\nRead PDF [application/pdf, {} bytes]", part.data.size()));
  }
  // The header is enough for the file to be handled as a PDF; the failure comes only when its
  // pages are to be selected.
  EXPECT_TRUE(f.Text(R"({"file_path":"broken.pdf","pages":"1"})")
                  .starts_with("Tool error: invalid read arguments: parse PDF: "));
  auto whole = f.Run(R"({"file_path":"doc.pdf","pages":"  "})");  // blank: the whole document
  EXPECT_EQ(whole.content[1].file->data.size(), fs::file_size(doc));

  // Without PDF input the selection is still judged (and cut) first.
  f.model.capabilities.pdf_input = false;
  EXPECT_TRUE(f.Text(R"({"file_path":"doc.pdf","pages":"1-25"})").find("covers 25 pages") !=
              std::string::npos);
  EXPECT_EQ(f.Text(R"({"file_path":"doc.pdf","pages":"1-2"})"),
            "Tool error: unsupported modality: current model does not support PDF input");
}

TEST(ReadNotebook, Rendering) {
  // Doubled braces are fmt escapes for single ones. In the raw string, \n stays a backslash and an
  // n, which JSON then decodes to a newline.
  auto cell = [](int i) {
    return fmt::format(R"({{"cell_type":"code","source":["x = {}\n","y"],"outputs":[]}})", i);
  };
  std::string twelve = R"({"cells":[)";
  for (int i = 0; i < 12; ++i) twelve += (i ? "," : "") + cell(i);
  twelve += "]}";
  std::string pixel = "iVBORw0KGgo=";  // "\x89PNG\r\n\x1a\n"
  // Mixes good outputs with ones that cannot be shown: a numeric output_type and data that is not
  // base64. Those are left out and the rest still renders. The valid image has a blank before and
  // a newline after its base64, which must not spoil decoding.
  std::string rich = R"J({"cells":[
    {"cell_type":"markdown","source":"  \n"},
    {"cell_type":"code","source":"print(1)","outputs":[
      {"output_type":"stream","text":["1\n"]},
      {"output_type":"error","ename":"ValueError","evalue":"bad","traceback":["t1","t2"]},
      {"output_type":"execute_result","data":{"text/plain":"42","image/png":" )J" + pixel + R"J(\n"}},
      {"output_type":7},
      {"output_type":"display_data","data":{"image/png":"!!not base64"}}]}]})J";
  Fixture f;
  f.Write("n.ipynb", twelve);
  f.Write("r.ipynb", rich);
  f.Write("bad.IPYNB", "{not json");
  f.Write("three.ipynb", R"({"cells":[)" + cell(0) + "," + cell(1) + "," + cell(2) + "]}");

  // An offset past the end is not an error: the range starts one after the last cell, so 3 cells
  // give the empty range 4-3.
  EXPECT_EQ(f.Text(R"({"file_path":"three.ipynb","offset":10})"), "Notebook: 3 cells (showing 4-3)\n");
  auto paged = f.Run(R"({"file_path":"n.ipynb","limit":5})");
  std::string text = paged.content[0].text->text;
  EXPECT_TRUE(text.starts_with("Notebook: 12 cells (showing 1-5)\n\n[0] code\nx = 0\ny\n\n[1] code"));
  // Cells are labelled from 0 but offset counts from 1: cells [0] to [4] were shown, so the next
  // read starts at offset 6.
  EXPECT_TRUE(text.ends_with("[4] code\nx = 4\ny\n\n[more: Read(\"n.ipynb\", offset=6, limit=5)]"));
  EXPECT_FALSE(paged.metadata.count("artifact_id"));

  std::string want =
      "Notebook: 2 cells (showing 1-2)\n\n[0] markdown\n(empty cell)\n\n[1] code\nprint(1)\n"
      "output:\n1\nerror: ValueError: bad\nt1\nt2\noutput:\n42\n";
  auto text_only = f.Run(R"({"file_path":"r.ipynb"})");
  EXPECT_EQ(text_only.content[0].text->text, want);
  EXPECT_EQ(text_only.content.size(), 1u);
  f.model.capabilities.image_input = true;
  auto with_images = f.Run(R"({"file_path":"r.ipynb"})");
  // With image input the valid picture adds a numbered line with its decoded size, 8 bytes, and a
  // second content part. For the text-only model above it left no trace in the text.
  EXPECT_EQ(with_images.content[0].text->text, want + "output: [image/png #1, 8 bytes]\n");
  ASSERT_EQ(with_images.content.size(), 2u);
  EXPECT_EQ(with_images.content[1].image->data, std::string("\x89PNG\r\n\x1a\n", 8));

  // Bytes that are not a notebook fall back to the plain text rendering with anchors, in spite of
  // the file's extension.
  EXPECT_TRUE(f.Text(R"({"file_path":"bad.IPYNB"})").ends_with(Anchor(1, "{not json") + " | {not json"));
}

TEST(ReadTool, DefinitionsAndSpill) {
  Fixture f;
  // A null engine is allowed; definitions do not need one.
  auto tool = New(f.tctx, nullptr);
  EXPECT_EQ(tool->Definition().name, "Read");
  EXPECT_EQ(tool->Definition().description,
            "Reads a file from the local filesystem. `file_path` is absolute or relative to the "
            "workspace. Use `offset` and `limit` for large files. The tool returns media files "
            "natively when the active model accepts their modality. Select PDF pages with `pages` "
            "(maximum 20). `.ipynb` notebooks render by cell.");
  sd::Model text_only;
  // The text for a given model lists only what that model accepts, and the pages hint appears only
  // with PDF input.
  EXPECT_EQ(tool->DefinitionForModel(text_only).description,
            "Reads a file from the local filesystem. `file_path` is absolute or relative to the "
            "workspace. Use `offset` and `limit` for large files. Supports reading: text and code "
            "files. Active model is text-only. `.ipynb` notebooks render by cell.");
  sd::Model pdf;
  pdf.capabilities.pdf_input = true;
  pdf.capabilities.image_input = true;
  EXPECT_EQ(tool->DefinitionForModel(pdf).description,
            "Reads a file from the local filesystem. `file_path` is absolute or relative to the "
            "workspace. Use `offset` and `limit` for large files. Supports reading: text and code "
            "files, images, PDF documents. Select PDF pages with `pages` (maximum 20). `.ipynb` "
            "notebooks render by cell.");
  // Compared byte for byte, so a changed description or key order fails here. Only file_path is
  // required because the other fields are marked optional.
  EXPECT_EQ(tool->Definition().parameters.Bytes(),
            R"J({"properties":{"file_path":{"description":"Absolute path or path relative to the workspace","type":"string"},"limit":{"description":"Maximum number of lines to read","type":"integer"},"offset":{"description":"First line to read (1-based)","type":"integer"},"pages":{"description":"PDF pages to read, for example 1-5, 3, or 2,7-9 (maximum 20 pages)","type":"string"}},"required":["file_path"],"type":"object"})J");

  f.tctx.artifact_resolver = FixedArtifactResolver(f.store);
  std::string many;
  // Makes 48890 bytes of text, enough for the result to be cut, stored as an artifact and marked
  // with Read as the tool to continue with.
  for (int i = 0; i < 5000; ++i) many += fmt::format("line {}\n", i);
  f.Write("many.txt", many);
  auto r = f.Run(R"({"file_path":"many.txt"})");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.metadata.at("next_tool"), "Read");
  EXPECT_EQ(r.artifact->name, "many.txt-read");
}

}  // namespace
}  // namespace oru::tools::file::read
