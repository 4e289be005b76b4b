// The JSON reader and writers: any bytes either fail to parse or give a tree that the writers
// turn into text reading back to the same tree; the binder's partial reader never fails where
// the strict reader succeeds.
#include "base/json.h"
#include "base/json_bind.h"
#include "fuzz_target.h"

ZO_FUZZ_TARGET(json_reader) {
  namespace json = zo::base::json;
  const std::string_view text = zo::fuzz::as_text(data, size);
  auto doc = json::parse(text);
  json::Value partial;
  auto syntax = json::bind_detail::parse_for_binding(text, partial);
  ZO_FUZZ_EXPECT(json_reader, doc.ok() == !syntax.has_value());
  if (!doc.ok()) {
    (void)doc.error().to_string();
    return 0;
  }
  for (bool pretty : {false, true}) {
    for (bool sorted : {false, true}) {
      std::string out = json::write(*doc, json::WriteOptions{.pretty = pretty, .sort_keys = sorted});
      auto again = json::parse(out);
      ZO_FUZZ_EXPECT(json_reader, again.ok());
      ZO_FUZZ_EXPECT(json_reader, *again == *doc);
    }
  }
  return 0;
}
