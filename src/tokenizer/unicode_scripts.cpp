// The UnicodeScripts pre-tokenizer. Script properties come from Oniguruma's Unicode tables.
#include <mutex>
#include <string_view>
#include <vector>

#include <oniguruma.h>

#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

// A script's position in this list is its id everywhere below, and also the order in which
// ScriptTable::script tries it. The ids 3, 4 and 5 are hard-coded in fixed_script, so the first
// six entries must not move; new names belong at the end. Putting common scripts first keeps the
// linear search short.
constexpr std::string_view kScripts[] = {"Latin",
                                         "Common",
                                         "Inherited",
                                         "Han",
                                         "Hiragana",
                                         "Katakana",
                                         "Hangul",
                                         "Cyrillic",
                                         "Greek",
                                         "Arabic",
                                         "Hebrew",
                                         "Thai",
                                         "Devanagari",
                                         "Bengali",
                                         "Tamil",
                                         "Telugu",
                                         "Kannada",
                                         "Malayalam",
                                         "Gujarati",
                                         "Gurmukhi",
                                         "Oriya",
                                         "Sinhala",
                                         "Armenian",
                                         "Georgian",
                                         "Ethiopic",
                                         "Khmer",
                                         "Lao",
                                         "Myanmar",
                                         "Tibetan",
                                         "Mongolian",
                                         "Syriac",
                                         "Thaana",
                                         "Bopomofo",
                                         "Yi",
                                         "Cherokee",
                                         "Canadian_Aboriginal",
                                         "Ogham",
                                         "Runic",
                                         "Braille",
                                         "Tagalog",
                                         "Hanunoo",
                                         "Buhid",
                                         "Tagbanwa",
                                         "Limbu",
                                         "Tai_Le",
                                         "Tai_Lue",
                                         "Buginese",
                                         "Balinese",
                                         "Sundanese",
                                         "Lepcha",
                                         "Ol_Chiki",
                                         "Vai",
                                         "Saurashtra",
                                         "Kayah_Li",
                                         "Rejang",
                                         "Cham",
                                         "Tai_Tham",
                                         "Tai_Viet",
                                         "Javanese",
                                         "Meetei_Mayek",
                                         "Bamum",
                                         "Lisu",
                                         "Nko",
                                         "Samaritan",
                                         "Mandaic",
                                         "Batak",
                                         "Coptic",
                                         "Glagolitic",
                                         "Tifinagh",
                                         "Syloti_Nagri",
                                         "Phags_Pa",
                                         "Old_Italic",
                                         "Gothic",
                                         "Deseret",
                                         "Shavian",
                                         "Osmanya",
                                         "Cypriot",
                                         "Linear_B",
                                         "Ugaritic",
                                         "Old_Persian",
                                         "Kharoshthi",
                                         "Phoenician",
                                         "Cuneiform",
                                         "Chakma",
                                         "Sharada",
                                         "Takri",
                                         "Miao",
                                         "Adlam",
                                         "Hanifi_Rohingya",
                                         "Newa",
                                         "Osage",
                                         "Warang_Citi",
                                         "Tangut",
                                         "Nushu",
                                         "Gunjala_Gondi",
                                         "Masaram_Gondi",
                                         "Dogra",
                                         "Makasar",
                                         "Medefaidrin",
                                         "Old_Sogdian",
                                         "Sogdian",
                                         "Elymaic",
                                         "Nandinagari",
                                         "Nyiakeng_Puachue_Hmong",
                                         "Wancho",
                                         "Chorasmian",
                                         "Dives_Akuru",
                                         "Khitan_Small_Script",
                                         "Yezidi",
                                         "Egyptian_Hieroglyphs",
                                         "Anatolian_Hieroglyphs",
                                         "Carian",
                                         "Lycian",
                                         "Lydian",
                                         "Avestan",
                                         "Brahmi",
                                         "Kaithi",
                                         "Imperial_Aramaic",
                                         "Inscriptional_Pahlavi",
                                         "Inscriptional_Parthian",
                                         "Old_South_Arabian",
                                         "Old_North_Arabian",
                                         "Old_Turkic",
                                         "Meroitic_Cursive",
                                         "Meroitic_Hieroglyphs",
                                         "Sora_Sompeng",
                                         "Bassa_Vah",
                                         "Caucasian_Albanian",
                                         "Duployan",
                                         "Elbasan",
                                         "Grantha",
                                         "Khojki",
                                         "Khudawadi",
                                         "Linear_A",
                                         "Mahajani",
                                         "Manichaean",
                                         "Mende_Kikakui",
                                         "Modi",
                                         "Mro",
                                         "Nabataean",
                                         "Old_Hungarian",
                                         "Old_Permic",
                                         "Pahawh_Hmong",
                                         "Palmyrene",
                                         "Pau_Cin_Hau",
                                         "Psalter_Pahlavi",
                                         "SignWriting",
                                         "Siddham",
                                         "Tirhuta",
                                         "Ahom",
                                         "Hatran",
                                         "Multani",
                                         "Bhaiksuki",
                                         "Marchen",
                                         "Soyombo",
                                         "Zanabazar_Square",
                                         "Old_Uyghur",
                                         "Cypro_Minoan",
                                         "Tangsa",
                                         "Toto",
                                         "Vithkuqi"};
// Both markers are negative so that they can never equal an index into kScripts. kAny means the
// character fits whatever run it stands in and never causes a cut.
constexpr int kAny = -1;
// Result of ScriptTable::script when no listed script matches; fixed_script turns it into kAny, so
// pre_tokenize never sees it.
constexpr int kUnknown = -2;

// Maps each kScripts index to Oniguruma's number for that property. ctypes runs parallel to
// kScripts, one slot per name, and is not changed after construction.
struct ScriptTable {
  std::vector<unsigned int> ctypes;
  ScriptTable() {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    static std::once_flag once;
    // Oniguruma has to be initialised before the property lookups below. The lambda may capture
    // the local array by reference because call_once runs it before returning.
    std::call_once(once, [&] { onig_initialize(encodings, 1); });
    for (auto name : kScripts) {
      // The lookup takes a non-const pointer pair, hence the casts; the end pointer comes from the
      // view's size, so no terminator is needed.
      auto* p = reinterpret_cast<OnigUChar*>(const_cast<char*>(name.data()));
      int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, p, p + name.size());
      // A name this Oniguruma build does not know still gets a slot, marked ~0u. Skipping it would
      // shift every later script to a wrong index.
      ctypes.push_back(ctype < 0 ? ~0u : static_cast<unsigned int>(ctype));
    }
  }
  // Returns the kScripts index of c's script, or kUnknown. The hint is only a shortcut: a code
  // point has a single Script value, so trying the hinted script first changes the speed and not
  // the answer.
  int script(char32_t c, int hint) const {
    auto is = [&](int k) {
      // The ~0u test comes first so that the marker is never handed to Oniguruma as a property
      // number.
      return ctypes[k] != ~0u && ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, static_cast<OnigCodePoint>(c), ctypes[k]);
    };
    // Neighbouring characters mostly share a script, so one test usually replaces the scan. For
    // example, a Cyrillic letter after another one is settled by testing index 7 instead of
    // indices 0 to 7.
    if (hint >= 0 && is(hint)) return hint;
    for (int k = 0; k < static_cast<int>(ctypes.size()); ++k) {
      if (is(k)) return k;
    }
    return kUnknown;
  }
};

const ScriptTable& table() {
  // Built on the first call and then shared; C++ guarantees that concurrent first calls construct
  // it once, and later use only reads it.
  static const ScriptTable t;
  return t;
}

// The script used for splitting: blanks and characters of no known script (unassigned, private
// use, noncharacters) join any neighbour, kana and the prolonged sound mark count as Han.
int fixed_script(char32_t c, int hint) {
  // Indices into kScripts, which have to agree with its order.
  static const int han = 3, hiragana = 4, katakana = 5;
  // U+30FC has the script Common, so the table would return 1 and cut a katakana word at every
  // long vowel.
  if (c == 0x30FC) return han;
  // Only U+0020 is handled here. A tab or an ideographic space goes through the table and comes
  // out as Common, which does cause a cut.
  if (c == ' ') return kAny;
  int s = table().script(c, hint);
  if (s == kUnknown) return kAny;
  // Folding kana into Han keeps mixed Japanese text together: a kanji followed by hiragana yields
  // 3 both times, so there is no cut. Common and Inherited stay scripts of their own, so a digit
  // after a Latin letter starts a new piece.
  return s == hiragana || s == katakana ? han : s;
}

}  // namespace

// Splits each piece wherever the script changes and replaces the list with the result. For "ab 京"
// the cuts are 0, 3 and the end 6, giving "ab " and "京": a blank inside or after a run stays with
// the text before it.
void UnicodeScriptsPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  std::vector<Piece> out;
  for (const auto& p : pieces) {
    // Cut points: before each character whose script differs from the last non-blank one.
    // A leading run of blanks comes before the first cut and is dropped (so is a piece of
    // nothing but blanks).
    std::vector<size_t> cuts;
    // Needed because last starts at 0, which is also the index of Latin. Without the flag, text
    // that opens with a Latin letter would get no cut at its start and lose its first run.
    bool have_last = false;
    int last = 0, hint = 0;
    size_t len = 0;
    // decode_utf8 sets len in the body before the increment uses it, and it is at least 1, so the
    // loop ends even on malformed bytes.
    for (size_t i = 0; i < p.text.size(); i += len) {
      int s = fixed_script(decode_utf8(p.text, i, &len), hint);
      // Since kAny characters never update last, "a b" stays one piece: the b is compared with the
      // a, not with the blank.
      if (s != kAny && (!have_last || last != s)) cuts.push_back(i);
      if (s != kAny) {
        have_last = true;
        last = s;
        // For kana the stored hint is the folded value 3, so the next kana fails the hint test and
        // is found by the scan; the result is the same.
        if (s >= 0) hint = s;
      }
    }
    // The end of the text closes the last run. Empty or all-blank text leaves this as the only
    // entry, so the loop below emits nothing.
    cuts.push_back(p.text.size());
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      if (cuts[k] == cuts[k + 1]) continue;
      // Only a piece starting at offset 0 can inherit at_origin. For " ab" the first cut is 1, so
      // the resulting "ab" has it false even if the input piece had it set.
      out.push_back(Piece{p.text.substr(cuts[k], cuts[k + 1] - cuts[k]), p.at_origin && cuts[k] == 0});
    }
  }
  // Swapped in only after the loop, because p refers to elements of pieces while out is being
  // filled.
  pieces.swap(out);
}

}  // namespace zo::tokenizer
