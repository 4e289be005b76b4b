// The generated tokenizer: byte-level BPE over the 256 byte tokens plus two-character merges,
// followed by the family's special tokens.
#include <string>
#include <vector>

#include "base/json.h"
#include "test_pack/test_pack.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;

// Handles code points of up to three bytes, which is more than the alphabet needs, as it ends at
// U+0143. U+0120, for example, becomes C4 A0.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others are moved
// to code points from 256 up, in byte order.
std::vector<std::string> byte_level_alphabet() {
  // The table is indexed by the raw byte, so alphabet[' '] finds the symbol for a space. 68 bytes
  // are not printable and take 256 to 323; the space is the 33rd of them and becomes 256 + 32 =
  // U+0120.
  std::vector<std::string> symbols(256);
  std::uint32_t next = 256;
  for (std::uint32_t b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    // next advances only when the byte is not printable, because the other branch is not
    // evaluated.
    append_utf8(symbols[b], printable ? b : next++);
  }
  return symbols;
}

json::Value byte_level(bool add_prefix_space) {
  json::Value v = json::Value::object();
  v.set("type", "ByteLevel");
  v.set("add_prefix_space", add_prefix_space);
  v.set("trim_offsets", true);
  v.set("use_regex", true);
  return v;
}

}  // namespace

// The position in the list decides the id, so inserting or reordering entries renumbers the tokens
// after them.
std::vector<std::string> family_special_tokens(TestPackFamily family) {
  if (!uses_llama_tokens(family)) {
    return {"<|endoftext|>",  "<|im_start|>",    "<|im_end|>",    "<think>", "</think>", "<|vision_start|>",
            "<|vision_end|>", "<|image_pad|>",   "<|video_pad|>", "<image>", "</image>", "<unk>",
            "<|audio_pad|>",  "<|audio_start|>", "<|audio_end|>", "<img>",   "</img>",   "<so_embedding>",
            "<so_start>",     "<so_end>"};
  }
  return {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"};
}

std::string test_pack_tokenizer_json(TestPackFamily family) {
  std::vector<std::string> alphabet = byte_level_alphabet();
  json::Value vocab = json::Value::object();
  // A copy, so that growing tokens cannot invalidate the space reference taken from alphabet
  // below.
  std::vector<std::string> tokens = alphabet;

  // Merges: space+letter, then letter pairs in a frequency-like order, until the regular
  // vocabulary is full.
  const std::string letters = "etaoinshrdlucmfwypvbgkjqxzETAOINSHRDLUCMFWYPVBGKJQXZ";
  const std::string& space = alphabet[' '];
  // The position of a merge is its priority. Space merges come first, so in " the" the space joins
  // the t before t and h are considered. Both sides of a merge are single symbols, so a joined
  // token never grows past two.
  std::vector<std::pair<std::string, std::string>> merges;
  for (char c : letters) {
    if (tokens.size() >= kTestPackBaseVocab) break;
    merges.emplace_back(space, std::string(1, c));
    tokens.push_back(space + c);
  }
  // The break leaves the inner loop only; the later outer rounds then stop at their first check.
  // The 256 bytes and 52 space merges come first, so letter pairs start at id 308.
  for (char a : letters) {
    for (char b : letters) {
      if (tokens.size() >= kTestPackBaseVocab) break;
      merges.emplace_back(std::string(1, a), std::string(1, b));
      tokens.push_back(std::string(1, a) + b);
    }
  }
  // The id is the position in tokens, so each merge result has an entry in the vocabulary.
  for (std::size_t id = 0; id < tokens.size(); ++id) vocab.set(tokens[id], id);

  json::Value merge_list = json::Value::array();
  // A plain space can separate the two sides, since the space symbol itself has been moved to
  // U+0120.
  for (const auto& [a, b] : merges) merge_list.items().push_back(json::Value(a + " " + b));

  json::Value added = json::Value::array();
  // Counting starts where the fill loops stopped, which leaves no gap between the regular ids and
  // the special ones.
  std::uint32_t id = kTestPackBaseVocab;
  for (const std::string& special : family_special_tokens(family)) {
    json::Value t = json::Value::object();
    t.set("id", id++);
    t.set("content", special);
    t.set("single_word", false);
    t.set("lstrip", false);
    t.set("rstrip", false);
    t.set("normalized", false);
    t.set("special", true);
    added.items().push_back(std::move(t));
  }

  json::Value model = json::Value::object();
  model.set("type", "BPE");
  model.set("dropout", json::Value());
  model.set("unk_token", json::Value());
  model.set("continuing_subword_prefix", json::Value());
  model.set("end_of_word_suffix", json::Value());
  model.set("fuse_unk", false);
  // No fallback is needed, as each of the 256 bytes has a token of its own.
  model.set("byte_fallback", false);
  model.set("ignore_merges", false);
  model.set("vocab", std::move(vocab));
  model.set("merges", std::move(merge_list));

  json::Value doc = json::Value::object();
  doc.set("version", "1.0");
  doc.set("truncation", json::Value());
  doc.set("padding", json::Value());
  doc.set("added_tokens", std::move(added));
  doc.set("normalizer", json::Value());
  // With a prefix space, "Hello" would be encoded as " Hello" and the decoded text would no longer
  // match the input.
  doc.set("pre_tokenizer", byte_level(false));
  doc.set("post_processor", byte_level(false));
  doc.set("decoder", byte_level(true));
  doc.set("model", std::move(model));
  return json::write_pretty(doc);
}

}  // namespace zo::tools
