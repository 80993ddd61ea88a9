#pragma once

#include "net/SocketConnection.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// One response of an IMAP4rev1 server: a tagged status line ("A001 OK ..."), untagged data or
// status ("* 3 EXISTS", "* LIST ...", "* OK [UIDNEXT 5] ..."), or a continuation request
// ("+ ..."), with its values read into a tree. Responses come out of a Reader, which takes the
// server's bytes in pieces of any size.
//
// A response that does not follow the grammar still comes out, with `error` saying why and the
// fields read before the fault filled in (a bad tagged line keeps its tag, so the command it
// ends is known to be over). Only a response or literal past the reader's size cap stops the
// stream.
class ImapResponse {
public:
    // Lists nested deeper than this make the response malformed. The outermost list counts as
    // 1, so the list of a FETCH response is one level of this.
    static constexpr int kMaxDepth = 100;
    // Values (list items included) in one response; about the memory of a full-size reply.
    static constexpr std::size_t kMaxValues = 4'000'000;

    enum class Kind { Untagged, Tagged, Continuation };
    enum class Status { None, Ok, No, Bad, Bye, Preauth };

    // One value of a response: an atom, a number, a string (quoted or literal), NIL or a
    // parenthesised list.
    struct Value {
        enum class Type : std::uint8_t { Nil, Atom, Number, String, List };

        Type type = Type::Nil;
        // A String that arrived as a literal ({n} and n bytes).
        bool literal = false;
        // Number: its value; `text` keeps its digits.
        std::uint64_t number = 0;
        // Atom and Number: as sent. String: the content, escapes resolved, or the literal's
        // bytes, which may hold anything (CR, LF, NUL, 8-bit).
        std::string text;
        // List: the items in order.
        std::vector<Value> items;

        bool isNil() const { return type == Type::Nil; }
        bool isList() const { return type == Type::List; }
        bool isNumber() const { return type == Type::Number; }
        bool isString() const { return type == Type::String; }
        bool isAtom() const { return type == Type::Atom; }
        // The text of an atom, number or string (what IMAP calls an astring: a mailbox name
        // may come as any of them); nothing for NIL and lists.
        std::optional<std::string_view> string() const;
        // In a list of name/value pairs (FETCH items, STATUS data), the value after the atom
        // `name`, compared whole and ignoring ASCII case ("UID", "BODY[1.2]",
        // "BODY[HEADER.FIELDS (DATE FROM)]"); null when this is no list or has no such item.
        const Value* find(std::string_view name) const;

        bool operator==(const Value&) const = default;
    };

    Kind kind = Kind::Untagged;
    // Tagged: the whole first token of the line.
    std::string tag;
    // Status responses (tagged, and untagged OK/NO/BAD/BYE/PREAUTH).
    Status status = Status::None;
    // "* 5 EXISTS", "* 3 EXPUNGE", "* 12 FETCH (...)": the message number or count.
    std::optional<std::uint64_t> number;
    // Upper-cased: the status word ("OK") or the data name ("EXISTS", "FETCH", "LIST").
    std::string name;
    // Response code of a status response, upper-cased ("UIDNEXT", "PERMANENTFLAGS"), and the
    // values after it. A code whose arguments are no values keeps only its name.
    std::string code;
    std::vector<Value> codeValues;
    // Status responses: the human text after the code. Continuations: the text after "+ ".
    std::string text;
    // Data responses: the values after the name (the item list of a FETCH; the attributes,
    // separator and name of a LIST; the numbers of a SEARCH).
    std::vector<Value> values;
    // The first line as it arrived, without its CR LF, for logs and server messages.
    std::string line;
    // Why the response is malformed or the stream stopped; empty for a good response.
    std::string error;
    // The response was framed whole (its lines and literals taken by their counts) but holds
    // lists nested past kMaxDepth or more than kMaxValues values. Its values are left out, yet
    // the stream is intact: the next response can be read, and one odd message need not end
    // the session.
    bool pastLimit = false;

    bool isValid() const { return error.empty(); }
    // Whether this is the tagged response of the command sent with `tag`. The whole first
    // token must match, so "A1" does not end the command "A10"; a tag given with its trailing
    // space ("SEL ", "TN00001 ") is matched without the space.
    bool hasTag(std::string_view tag) const;
    // The value of one FETCH item ("FLAGS", "UID", "BODYSTRUCTURE", "BODY[1]"); null when this
    // is no FETCH response or the item is absent.
    const Value* fetchItem(std::string_view item) const;
    // The number of a code such as [UIDNEXT 5] or [UIDVALIDITY 3857529045].
    std::optional<std::uint64_t> codeNumber() const;

    bool operator==(const ImapResponse&) const = default;

    // Splits the server's bytes into responses. Bytes go in as they arrive, split anywhere;
    // responses come out whole, in order. Literal byte counts are honoured, so message data
    // that holds a line like "A001 OK" never ends a response. Literal bytes are copied from the
    // appended piece into the string that the response's value then owns: once for a literal of
    // up to 1 MiB; a larger one grows with what arrives rather than by what was announced.
    class Reader {
    public:
        explicit Reader(std::size_t maxResponse = SocketConnection::kMaxReply);

        // Takes the next bytes. Ignored once the stream has failed.
        void append(std::string_view bytes);
        // Whether next() has a response (or the failure of the stream) to give.
        bool hasResponse() const { return !ready_.empty(); }
        // The oldest complete response, nothing when none is complete yet.
        [[nodiscard]] std::optional<ImapResponse> next();
        // The stream cannot be read on: a response, with its literals, larger than the cap
        // given at construction, or a literal announced larger. (Each literal counts 64 bytes
        // more than its size, for the memory that holds it apart.) The failure comes out of
        // next() once, as a response whose `error` says so; nothing comes after it.
        bool failed() const { return failed_; }
        // Whether a response has begun and is not complete: a connection closing now has cut
        // one off.
        bool isInsideResponse() const;

    private:
        void endLine();
        void finish();
        void fail(std::string why);
        // Follows the response code of a status response through `line`, from `from`, to see
        // whether it is still open (only there may a literal stand in a status response).
        void scanCode(const std::string& line, std::size_t from);

        std::size_t maxResponse_;
        // The response being received: its lines without CR LF, and literal i between line i
        // and line i + 1.
        std::vector<std::string> lines_;
        std::vector<std::string> literals_;
        std::uint64_t literalLeft_ = 0;
        std::size_t responseBytes_ = 0;
        // What the first line showed: data responses may end any line with a literal, status
        // responses only inside their response code, continuations never.
        enum class Shape { Data, Status, Continuation };
        Shape shape_ = Shape::Data;
        bool codeOpen_ = false;
        std::deque<ImapResponse> ready_;
        bool failed_ = false;
    };
};

} // namespace quilm
