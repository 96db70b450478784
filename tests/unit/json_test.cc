// The JSON rules every document of the host follows.
#include "base/json.h"

#include <gtest/gtest.h>

#include "protocol/message.h"
#include "state/download_status.h"
#include "state/status_flat_reader.h"
#include "state/status_reader.h"

namespace vornelle {
namespace {

// Pins down how JSON is read and written for messages, status records and replies. Most tests are
// tables that run one text through a decoder or one value through an encoder. Where two routes
// exist for the same job, such as decoding while parsing, the flat status reader or the appending
// writers, both get the same input and must agree, with the general route as the yardstick.
// Encoded text is often what gets compared, so field order and escapes are part of what is
// checked.
struct DecodeCase {
  const char* name;
  const char* text;
  bool ok;
  std::string action;
};

// Keys match without regard to case, and the last match in document order wins, an exact spelling
// having no priority: "Action":"a" followed by "action":"b" gives "b". A null writes nothing, so
// it neither clears an earlier value nor counts as a wrong type.
TEST(JsonDecode, MessageKeysAndValues) {
  const DecodeCase cases[] = {
      {"exact key", R"({"Action":"a"})", true, "a"},
      {"lower-case key", R"({"action":"a"})", true, "a"},
      {"upper-case key", R"({"ACTION":"a"})", true, "a"},
      {"later key wins", R"({"Action":"a","action":"b"})", true, "b"},
      {"later duplicate wins over fold", R"({"Action":"a","action":"c","Action":"b"})", true, "b"},
      {"null leaves unchanged", R"({"Action":"a","Action":null})", true, "a"},
      {"unknown keys ignored", R"({"Other":{"x":[1,2]},"Action":"a"})", true, "a"},
      {"whole body null", "null", true, ""},
      {"empty object", "{}", true, ""},
      {"surrounding white space", " \n{\"Action\":\"a\"}\t ", true, "a"},
      {"trailing data", R"({"Action":"a"} x)", false, ""},
      {"two documents", R"({}{})", false, ""},
      {"wrong type", R"({"Action":1})", false, ""},
      {"array body", "[]", false, ""},
      {"malformed", R"({"Action":)", false, ""},
      {"string body", R"("x")", false, ""},
  };
  for (const auto& c : cases) {
    Message m;
    Status s = decodeMessage(c.text, &m);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    // A refused text may leave the message partly filled, so its action is compared only after a
    // success.
    if (c.ok) {
      EXPECT_EQ(m.Action, c.action) << c.name;
    }
  }
}

TEST(JsonDecode, NumbersAndLists) {
  Message m;
  ASSERT_TRUE(
      decodeMessage(R"({"TotalBytes":9223372036854775807,"IDs":[],"AuthorFolder":["a",null]})", &m)
          .ok());
  // This is the largest value an int64_t holds; the same number plus one, ending in 808, is among
  // the refused texts below.
  EXPECT_EQ(m.TotalBytes, INT64_MAX);
  // An empty list is present and empty, which differs from a list that was not sent. A null inside
  // a list keeps its place as an empty string, so ["a",null] has two entries.
  ASSERT_TRUE(m.IDs.has_value());
  EXPECT_TRUE(m.IDs->empty());
  EXPECT_EQ(*m.AuthorFolder, (std::vector<std::string>{"a", ""}));

  // Integers must be written as plain integers: 1e3 is refused although its value is whole. One
  // bad element is enough to refuse a list, and one bad field of a cookie refuses the whole
  // message.
  const char* refused[] = {R"({"TotalBytes":1.5})",
                           R"({"TotalBytes":1e3})",
                           R"({"TotalBytes":9223372036854775808})",
                           R"({"TotalBytes":"1"})",
                           R"({"IDs":"a"})",
                           R"({"IDs":[1]})",
                           R"({"EdgeSiteCookies":[{"Secure":"yes"}]})"};
  for (const char* text : refused) {
    Message other;
    EXPECT_FALSE(decodeMessage(text, &other).ok()) << text;
  }
}

// The keys are in mixed case here too, so case folding reaches into nested records. sameSite has
// no field to go to and is passed over without an error.
TEST(JsonDecode, CookiesKeepOnlyKnownFields) {
  Message m;
  ASSERT_TRUE(
      decodeMessage(
          R"({"edgesitecookies":[{"domain":".a.com","PATH":"/","name":"n","value":"v","hostOnly":true,"secure":false,"expirationDate":17.5,"sameSite":"lax"}]})",
          &m)
          .ok());
  ASSERT_TRUE(m.EdgeSiteCookies.has_value());
  ASSERT_EQ(m.EdgeSiteCookies->size(), 1u);
  const SiteCookie& c = m.EdgeSiteCookies->front();
  EXPECT_EQ(c.Domain, ".a.com");
  EXPECT_EQ(c.Path, "/");
  EXPECT_TRUE(c.HostOnly);
  EXPECT_DOUBLE_EQ(c.ExpirationDate, 17.5);
}

// Decoding while parsing must give exactly what parsing the whole document and
// then decoding it gives: the same outcome, the same error text, the same record.
TEST(JsonDecode, RecordDecodedWhileParsingMatchesTheDocumentRoute) {
  struct Record {
    std::string text;
    int64_t number = 0;
    std::optional<std::vector<std::string>> list;
  };
  const char* texts[] = {
      R"({"text":"a","number":2,"list":["x",null,"y"]})",
      R"({"TEXT":"a","text":"b","Text":"c"})",
      R"({"skip":{"deep":[{"list":["no"]}]},"list":["yes"],"after":[[1],{"a":{}}]})",
      R"({"list":[],"text":null,"number":null})",
      R"({"number":"wrong","text":"kept"})",
      R"({"number":"wrong","list":[1]})",
      R"({"number":"wrong",)",
      R"({"text":"a"} trailing)",
      R"([{"text":"a"}])",
      R"("text")",
      "null",
      "{}",
      "",
  };
  for (const char* text : texts) {
    // Two fresh records for each text, so nothing decoded from an earlier one can hide a
    // difference.
    Record streamed, viaDocument;
    Status a = decodeRecord(
        text, {textField("text", &streamed.text), int64Field("number", &streamed.number),
               textListField("list", &streamed.list)});
    auto doc = parseJson(text);
    // The document route meets syntax errors before it looks at a single field. For
    // {"number":"wrong", it therefore reports the broken syntax, and the streaming route, which
    // sees the wrong type first, must hold that error back until the parse has ended.
    Status b = doc ? decodeFields(*doc, {textField("text", &viaDocument.text),
                                         int64Field("number", &viaDocument.number),
                                         textListField("list", &viaDocument.list)})
                   : Status(doc.error());
    ASSERT_EQ(a.ok(), b.ok()) << text;
    if (!a.ok()) {
      EXPECT_EQ(a.error().text(), b.error().text()) << text;
      // After a failure only the error text has to agree; how far each record was filled is left
      // open.
      continue;
    }
    EXPECT_EQ(streamed.text, viaDocument.text) << text;
    EXPECT_EQ(streamed.number, viaDocument.number) << text;
    EXPECT_EQ(streamed.list, viaDocument.list) << text;
  }
}

TEST(JsonDecode, DeepNestingIsRefusedNotCrashed) {
  // The nesting sits under an unknown key, so it goes through the code that skips values. A parser
  // that recursed once per bracket could exhaust the stack on 200000 of them, and a crash would
  // end the whole test program.
  std::string deep(200000, '[');
  Message m;
  EXPECT_FALSE(decodeMessage("{\"x\":" + deep, &m).ok());
  std::string balanced = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Any depth limit has to leave room for 5000 closed levels, even in a value that is thrown away.
  EXPECT_TRUE(decodeMessage(balanced, &m).ok());
}

TEST(JsonEncode, EscapesAndOrder) {
  Response reply = {{"b", "<a & b>"}, {"a", "\xE2\x80\xA8|\xE2\x80\xA9"}, {"c", "未知"}};
  // The reply comes out sorted by key, a, b, c, though it was given as b, a, c. Angle brackets,
  // ampersands and the two Unicode line separators become escapes, while other non-ASCII text
  // stays as raw UTF-8.
  EXPECT_EQ(encodeJson(responseJson(reply)),
            R"({"a":"\u2028|\u2029","b":"\u003ca \u0026 b\u003e","c":"未知"})");
  Response invalid = {{"x", std::string("a\xff", 2)}};
  // A byte that is not valid UTF-8 does not fail the reply: 0xFF is replaced by U+FFFD, the three
  // bytes EF BF BD.
  EXPECT_EQ(encodeJson(responseJson(invalid)), "{\"x\":\"a\xEF\xBF\xBD\"}");
}

TEST(JsonEncode, SplicedMembersAreWrittenInPlace) {
  const JsonValue inner = {{"s", "<x>"}, {"n", 1}};
  JsonValue whole = {{"a", 1}, {"b", inner}, {"c", "&"}};
  // The inner text is already encoded and must go in untouched. Encoded a second time it would
  // become a quoted string with its backslashes doubled.
  JsonValue spliced = {{"a", 1}, {"b", verbatimJson(encodeJson(inner))}, {"c", "&"}};
  EXPECT_EQ(encodeJson(spliced), encodeJson(whole));
  EXPECT_EQ(encodeJson(spliced), R"({"a":1,"b":{"s":"\u003cx\u003e","n":1},"c":"\u0026"})");
}

TEST(JsonEncode, ObjectTextWritesKeysAsTheEncoderDoes) {
  JsonObjectText text;
  JsonValue whole = JsonValue::object();
  for (const std::string key : {"0123abcd", "a<b\"c", "\xE2\x80\xA8", "tab\there"}) {
    // The value is handed over as finished JSON and only the key is escaped by add. Members keep
    // the order in which they were added, as in a JsonValue object.
    text.add(key, encodeJson(JsonValue(1)));
    whole[key] = 1;
  }
  EXPECT_EQ(std::move(text).text(), encodeJson(whole));
}

// The stored record holds what its writer knew; the reported view adds what
// the reader found, and a running download's cancel state as one of two keys.
// The reply's direct writer (appendStatusViewJson) gives the same text.
std::string shownText(const StatusView& view) {
  std::string direct;
  appendStatusViewJson(view, &direct);
  const std::string general = encodeJson(statusViewJson(view));
  // Each view shown through this helper checks both writers, so a field added to one of them alone
  // fails here.
  EXPECT_EQ(direct, general);
  return general;
}

TEST(JsonEncode, StatusRecordsOmitEmptyFieldsInFieldOrder) {
  EXPECT_EQ(encodeJson(statusJson(runningStatus())), R"({"state":"running"})");
  DownloadStatus done;
  done.State = DownloadState::done;
  done.Files = {"/a/b.mp4"};
  done.TotalBytes = 10;
  done.Progress = 100;
  EXPECT_EQ(encodeJson(statusJson(done)),
            R"({"state":"done","files":["/a/b.mp4"],"totalBytes":10,"progress":100})");
  StatusView shown{done};
  shown.FilesExist = true;
  EXPECT_EQ(
      shownText(shown),
      R"({"state":"done","files":["/a/b.mp4"],"totalBytes":10,"progress":100,"filesExist":true})");

  DownloadStatus half = runningStatus();
  half.Progress = 12.5;
  StatusView running{half};
  // Unlike the empty fields of the stored record, filesExist is written even when false. Exactly
  // one of canCancel and cancelling appears while the download runs, and neither once it has
  // ended.
  EXPECT_EQ(shownText(running),
            R"({"state":"running","progress":12.5,"filesExist":false,"canCancel":true})");
  running.CancelAsked = true;
  EXPECT_EQ(shownText(running),
            R"({"state":"running","progress":12.5,"filesExist":false,"cancelling":true})");
  StatusView cancelled{cancelledStatus()};
  cancelled.CancelAsked = true;  // a marker outliving its download asks nothing
  EXPECT_EQ(shownText(cancelled),
            R"({"state":"cancelled","message":"Download canceled.","filesExist":false})");
}

// Records stored by earlier hosts, which kept the reader's fields too, read
// as they always did; an unknown state is no record.
TEST(JsonDecode, StatusRecordsOfEarlierHostsStillRead) {
  DownloadStatus s;
  ASSERT_TRUE(decodeStatus(R"({"state":"running","filesExist":false,"progress":3,)"
                           R"("canCancel":true,"cancelling":false})",
                           &s)
                  .ok());
  EXPECT_EQ(s.State, DownloadState::running);
  EXPECT_EQ(s.Progress, 3);
  // The older keys are not stored, yet their types still count: filesExist as text makes the whole
  // record unreadable.
  for (const char* bad : {R"({"state":"paused"})", R"({"message":"no state"})",
                          R"({"state":"done","filesExist":"yes"})"}) {
    DownloadStatus out;
    EXPECT_FALSE(decodeStatus(bad, &out).ok()) << bad;
  }
}

// Text, integers and numbers appended in place are what the encoder writes:
// escapes, the script-safe forms, replaced malformed bytes and number forms.
TEST(JsonEncode, PiecesAppendedInPlaceAreWhatTheEncoderWrites) {
  // The text with a NUL needs its length, 4 + 1 + 5 + 2 = 12 bytes, or the string would end after
  // "nul ". The literal before "end" is split because a hex escape takes in every hex digit after
  // it, and "e" is one.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and \\",
                               "\b\f\n\r\t",
                               std::string("nul \0 and \x01\x1f", 12),
                               "\x7f delete",
                               "<a href=\"x\">&amp;</a>",
                               "line\xE2\x80\xA8para\xE2\x80\xA9"
                               "end",
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC",
                               "bad \xFF byte",
                               "cut \xE2\x80",
                               "overlong \xC0\xAF",
                               "surrogate \xED\xA0\x80",
                               "\xE2\x80\xA8"};
  for (const auto& text : texts) {
    // The leading "x" shows that the call adds to the string and does not overwrite it.
    std::string appended = "x";
    appendJsonString(text, &appended);
    EXPECT_EQ(appended, "x" + encodeJson(JsonValue(text))) << text;
  }
  // INT64_MIN has no positive counterpart, so a writer that negates before printing would overflow
  // on it.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1} << 40, INT64_MAX, INT64_MIN}) {
    std::string appended;
    appendJsonNumber(n, &appended);
    EXPECT_EQ(appended, encodeJson(JsonValue(n)));
  }
  for (double d : {0.0, -0.0, 100.0, 12.5, 19.0000123, 1e-5, 1e300, 9.5e15, -3.25, 1.0 / 3}) {
    std::string appended;
    appendJsonNumber(d, &appended);
    // The yardstick is jsonNumber(d), not a bare JsonValue(d), so the written form follows what
    // that function chooses.
    EXPECT_EQ(appended, encodeJson(jsonNumber(d))) << d;
  }
}

// The flat reader takes the records the host writes and the older hosts'
// keys; everything else is left to the general reader, which reads it as
// before. Where both read, they read the same record.
TEST(JsonDecode, FlatStatusReaderTakesOnlyTheWrittenShape) {
  struct Case {
    const char* text;
    // Tells whether the flat reader accepts the text, while ok tells whether the general reader
    // does. No row has flat without ok: the flat reader may decline a good record, but must not
    // accept one the general reader refuses. A single space after the opening brace is enough for
    // it to decline.
    bool flat;
    bool ok;
  } cases[] = {
      {R"({"state":"running"})", true, true},
      {R"({"state":"done","files":["/a/\u0026b.mp4"],"totalBytes":10,"progress":100})", true, true},
      {R"({"state":"running","totalBytes":1,"downloadedBytes":-2,"progress":0.5,)"
       R"("filesExist":false,"canCancel":true,"cancelling":false})",
       true, true},
      {R"({"state":"error","message":"caf\u00e9 \"q\" \n \/"})", true, true},
      {R"({"state":"done","files":[]})", true, true},
      {R"({"state":"done","progress":1e2})", true, true},
      {R"({ "state":"done"})", false, true},
      {R"({"state":"done"} )", false, true},
      {R"({"State":"done"})", false, true},
      {R"({"state":"done","state":"error"})", false, true},
      {R"({"state":"done","extra":1})", false, true},
      {R"({"state":"done","files":[null]})", false, true},
      {R"({"state":"done","message":null})", false, true},
      {R"({"state":"done","message":"\ud83c\udfac"})", false, true},
      {R"({"state":"done","totalBytes":9223372036854775808})", false, false},
      {R"({"state":"done","totalBytes":1.5})", false, false},
      {R"({"state":"done","progress":1e999})", false, false},
      {R"({"state":"done","totalBytes":01})", false, false},
      {R"({"state":"paused"})", false, false},
      {R"({"message":"no state"})", false, false},
      {R"({"state":"done","filesExist":"yes"})", false, false},
      {"{\"state\":\"done\",\"message\":\"bad \xFF\"}", false, false},
      {"{\"state\":\"done\",\"message\":\"raw \x01\"}", false, false},
      {R"({"state":"done")", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Each reader gets its own record, since one that declines halfway may already have filled
    // some fields.
    DownloadStatus flat, general, either;
    EXPECT_EQ(decodeStatusFlat(c.text, &flat), c.flat) << c.text;
    EXPECT_EQ(decodeStatusJson(c.text, &general).ok(), c.ok) << c.text;
    EXPECT_EQ(decodeStatus(c.text, &either).ok(), c.ok) << c.text;
    if (c.flat) {
      EXPECT_EQ(encodeJson(statusJson(flat)), encodeJson(statusJson(general))) << c.text;
    }
    // Rows with ok but not flat show the fallback: decodeStatus still reads them, with the result
    // the general reader gives.
    if (c.ok) {
      EXPECT_EQ(encodeJson(statusJson(either)), encodeJson(statusJson(general))) << c.text;
    }
  }
}

// A reply shows at most a few KiB of each text of a record, cut where a
// code point starts, and a few of its files.
TEST(StatusReply, EachRecordHasABound) {
  DownloadStatus s;
  s.State = DownloadState::error;
  std::string accents;
  for (int i = 0; i < 6000; ++i) accents += "\xC3\xA9";  // 12000 bytes of "é"
  // The single "x" puts each two-byte "é" at an odd offset, so a cut at an even bound falls inside
  // one. With a bound of 4096, say, "x" and 2047 whole letters make 4095 bytes, which is the bound
  // minus one.
  s.Message = "x" + accents;
  s.Files = {"/short.mp4", "/" + std::string(20000, '&'), "/3", "/4", "/5", "/6"};
  StatusView view{s};
  boundForReply(&view);
  EXPECT_EQ(view.record.Message.size(), kReplyTextBytes - 1) << "an \"é\" is never split";
  EXPECT_EQ(view.record.Message, s.Message.substr(0, kReplyTextBytes - 1));
  ASSERT_EQ(view.record.Files.size(), kReplyFiles);
  EXPECT_EQ(view.record.Files[0], "/short.mp4");
  EXPECT_EQ(view.record.Files[1].size(), kReplyTextBytes);
  StatusView small{doneStatus("/a.mp4", 3)};
  boundForReply(&small);
  EXPECT_EQ(small.record.Files, std::vector<std::string>{"/a.mp4"});
}

TEST(JsonEncode, MessageRoundTripsThroughTheWorkerForm) {
  Message m;
  m.Action = "download";
  m.IDs = std::vector<std::string>{};
  m.EdgeSiteCookies = std::vector<SiteCookie>{{".x.com", "/", "n", "v<&>", false, true, -3.5}};
  m.TotalBytes = -7;
  std::string text = encodeMessage(m);
  // An empty list and an unset one must stay apart on the way to the worker, as [] and null.
  EXPECT_NE(text.find(R"("IDs":[],"Directory":"","AuthorFolder":null)"), std::string::npos);
  Message back;
  ASSERT_TRUE(decodeMessage(text, &back).ok());
  // Comparing the two encodings covers each field the encoder writes, without naming them one by
  // one.
  EXPECT_EQ(encodeMessage(back), text);
}

// The result is an offset just past the first value, with leading white space counted: two spaces
// and a 13-byte object give 15, and the braces inside its string do not close it. A value cut
// short, or no value at all, gives the full length of the text, so the offset alone does not prove
// that a whole document was found.
TEST(FirstJsonValue, EndsAfterTheFirstDocument) {
  struct Case {
    std::string_view text;
    size_t end;
  } cases[] = {
      {R"({"a":1}{"b":2})", 7},
      {R"(  {"a":"}{\"}"} trailing)", 15},
      {R"([1,[2,{"x":"]"}]] [)", 17},
      {R"({"a":{"b":[1,2]}})", 17},
      {"\"text\\\"\" more", 8},
      {"null {}", 4},
      {"12345\n", 5},
      {R"({"cut":"sho)", 11},
      {R"({"open":{)", 9},
      {"", 0},
      {"  \n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(firstJsonValueEnd(c.text), c.end) << c.text;
}

}  // namespace
}  // namespace vornelle
