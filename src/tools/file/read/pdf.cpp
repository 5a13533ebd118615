// PDF page extraction over libqpdf, loaded on first use: PDF pages are read rarely, and the
// library with its dependencies would otherwise cost every start of the program.
#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "tools/file/read/read.h"

namespace oru::tools::file::read {

namespace {

// The library's C interface (qpdf-c.h), stable for its soname.
struct QpdfData;
using qpdf_data = QpdfData*;
struct QpdfError;
using qpdf_error = QpdfError*;
using qpdf_oh = unsigned int;
constexpr int kQpdfErrors = 1 << 1;

struct Qpdf {
  std::string load_error;
  qpdf_data (*init)() = nullptr;
  void (*cleanup)(qpdf_data*) = nullptr;
  int (*has_error)(qpdf_data) = nullptr;
  qpdf_error (*get_error)(qpdf_data) = nullptr;
  const char* (*get_error_full_text)(qpdf_data, qpdf_error) = nullptr;
  void (*set_suppress_warnings)(qpdf_data, int) = nullptr;
  int (*read_memory)(qpdf_data, const char*, const char*, unsigned long long, const char*) =
      nullptr;
  int (*empty_pdf)(qpdf_data) = nullptr;
  int (*get_num_pages)(qpdf_data) = nullptr;
  qpdf_oh (*get_page_n)(qpdf_data, size_t) = nullptr;
  int (*push_inherited_attributes_to_page)(qpdf_data) = nullptr;
  int (*add_page)(qpdf_data, qpdf_data, qpdf_oh, int) = nullptr;
  int (*init_write_memory)(qpdf_data) = nullptr;
  int (*write)(qpdf_data) = nullptr;
  size_t (*get_buffer_length)(qpdf_data) = nullptr;
  const unsigned char* (*get_buffer)(qpdf_data) = nullptr;
  // QUtil::parse_numrange, the page-range grammar of the qpdf tool; throws std::runtime_error.
  std::vector<int> (*parse_numrange)(const char*, int) = nullptr;
};

Qpdf Load() {
  Qpdf q;
  void* lib = dlopen("libqpdf.so.29", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libqpdf.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    q.load_error = fmt::format("the PDF library libqpdf is not available: {}", why ? why : "");
    return q;
  }
  bool missing = false;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn && !missing) {
      missing = true;
      q.load_error = fmt::format("the PDF library libqpdf lacks {}", name);
    }
  };
  bind(q.init, "qpdf_init");
  bind(q.cleanup, "qpdf_cleanup");
  bind(q.has_error, "qpdf_has_error");
  bind(q.get_error, "qpdf_get_error");
  bind(q.get_error_full_text, "qpdf_get_error_full_text");
  bind(q.set_suppress_warnings, "qpdf_set_suppress_warnings");
  bind(q.read_memory, "qpdf_read_memory");
  bind(q.empty_pdf, "qpdf_empty_pdf");
  bind(q.get_num_pages, "qpdf_get_num_pages");
  bind(q.get_page_n, "qpdf_get_page_n");
  bind(q.push_inherited_attributes_to_page, "qpdf_push_inherited_attributes_to_page");
  bind(q.add_page, "qpdf_add_page");
  bind(q.init_write_memory, "qpdf_init_write_memory");
  bind(q.write, "qpdf_write");
  bind(q.get_buffer_length, "qpdf_get_buffer_length");
  bind(q.get_buffer, "qpdf_get_buffer");
  bind(q.parse_numrange, "_ZN5QUtil14parse_numrangeEPKci");
  return q;  // the library stays loaded for the life of the process
}

const Qpdf& Api() {
  static const Qpdf api = Load();
  return api;
}

// One document of the library, released with its handles when it goes.
class Document {
 public:
  explicit Document(const Qpdf& api) : api_(api), data_(api.init()) {
    api_.set_suppress_warnings(data_, 1);
  }
  ~Document() { api_.cleanup(&data_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  qpdf_data get() const { return data_; }
  // The library's message for a failed call.
  base::Error Failure(int code) const {
    if ((code & kQpdfErrors) != 0 && api_.has_error(data_)) {
      qpdf_error e = api_.get_error(data_);
      if (const char* text = api_.get_error_full_text(data_, e)) return base::Error::New(text);
    }
    return base::Error::New("unknown PDF library error");
  }

 private:
  const Qpdf& api_;
  qpdf_data data_;
};

}  // namespace

base::Result<std::string> extractPDFPages(const base::Context&, std::string_view document,
                                          std::string_view pages) {
  const Qpdf& api = Api();
  if (!api.load_error.empty()) {
    return base::Errorf("parse PDF: {}", base::Error::New(api.load_error));
  }
  Document source(api);
  int code = api.read_memory(source.get(), "document", document.data(), document.size(), "");
  if (code & kQpdfErrors) return base::Errorf("parse PDF: {}", source.Failure(code));
  if (code = api.push_inherited_attributes_to_page(source.get()); code & kQpdfErrors) {
    return base::Errorf("parse PDF: {}", source.Failure(code));
  }
  int count = api.get_num_pages(source.get());
  if (count < 0) return base::Errorf("parse PDF: {}", source.Failure(kQpdfErrors));

  std::string selection(pages);
  std::vector<int> selected;
  try {
    selected = api.parse_numrange(selection.c_str(), count);
  } catch (const std::exception& e) {
    return base::Errorf("invalid page selection {}: {}", base::Quote(selection),
                        base::Error::New(e.what()));
  }
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  if (selected.empty()) {
    return base::Errorf("page selection {} matched no pages (document has {})",
                        base::Quote(selection), count);
  }
  if (static_cast<int>(selected.size()) > kMaxPdfPages) {
    return base::Errorf("page selection {} covers {} pages; the limit is {} per read",
                        base::Quote(selection), selected.size(), kMaxPdfPages);
  }

  Document out(api);
  if (code = api.empty_pdf(out.get()); code & kQpdfErrors) {
    return base::Errorf("extract PDF pages: {}", out.Failure(code));
  }
  for (int page : selected) {
    qpdf_oh handle = api.get_page_n(source.get(), static_cast<size_t>(page - 1));
    if (code = api.add_page(out.get(), source.get(), handle, 0); code & kQpdfErrors) {
      return base::Errorf("extract PDF pages: {}", out.Failure(code));
    }
  }
  if (code = api.init_write_memory(out.get()); code & kQpdfErrors) {
    return base::Errorf("write extracted PDF: {}", out.Failure(code));
  }
  if (code = api.write(out.get()); code & kQpdfErrors) {
    return base::Errorf("write extracted PDF: {}", out.Failure(code));
  }
  const unsigned char* bytes = api.get_buffer(out.get());
  return std::string(reinterpret_cast<const char*>(bytes), api.get_buffer_length(out.get()));
}

}  // namespace oru::tools::file::read
