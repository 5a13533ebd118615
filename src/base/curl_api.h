// libcurl, loaded on first use: linked in, it and the thirty-odd libraries it pulls in would load
// at every start of the program, most of which never makes a request.
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK  // its checking macros would take over the table's member calls
#endif
#include <curl/curl.h>

namespace oru::base::curl {

#define ORU_CURL_FUNCTIONS(X)                                                                  \
  X(easy_cleanup) X(easy_getinfo) X(easy_init) X(easy_setopt) X(easy_strerror) X(free)         \
  X(global_init) X(multi_add_handle) X(multi_cleanup) X(multi_info_read) X(multi_init)         \
  X(multi_remove_handle) X(multi_setopt) X(multi_socket_action) X(multi_strerror)              \
  X(multi_timeout) X(share_cleanup) X(share_init) X(share_setopt) X(slist_append)              \
  X(slist_free_all) X(url) X(url_cleanup) X(url_get) X(url_set) X(url_strerror)

// The library's functions, named without their "curl_" prefix.
struct Api {
#define ORU_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  ORU_CURL_FUNCTIONS(ORU_CURL_MEMBER)
#undef ORU_CURL_MEMBER
};

// The loaded library. Without it the program cannot go on: the message says why, then it ends.
const Api& Lib();

// Starts loading on a thread of its own, so that the first request finds the library ready.
void Preload();

}  // namespace oru::base::curl
