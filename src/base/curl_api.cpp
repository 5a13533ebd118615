#include "base/curl_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace oru::base::curl {

const Api& Lib() {
  static const Api api = [] {
    Api a;
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    const char* missing = nullptr;
    if (h != nullptr) {
#define ORU_CURL_LOAD(name)                                                       \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(h, "curl_" #name)); \
  if (a.name == nullptr && missing == nullptr) missing = "curl_" #name;
      ORU_CURL_FUNCTIONS(ORU_CURL_LOAD)
#undef ORU_CURL_LOAD
    }
    if (h == nullptr || missing != nullptr) {
      std::fprintf(stderr, "oru: cannot load libcurl (libcurl.so.4): %s\n",
                   h == nullptr ? ::dlerror() : missing);
      std::exit(1);
    }
    return a;
  }();
  return api;
}

void Preload() {
  std::thread([] { (void)Lib(); }).detach();
}

}  // namespace oru::base::curl
