#pragma once
// An HTTP answer as the IPC handlers build it, before the listener writes it.

#include <string>

namespace tavrel::zizaru {

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
};

}  // namespace tavrel::zizaru
