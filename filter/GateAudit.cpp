/*
 * Puts the gate's decisions into words: the labels declared to the server and an audit line of
 * bounded length. One constant table, indexed by the reason's number, feeds both, so a label and a
 * line name a reason alike. A line is made in two passes: the escaped lengths of the values are
 * measured first and the values shortened if the limit requires it, and only then is anything of
 * them written. The measuring must therefore agree byte for byte with the escaping.
 */
#include "filter/GateAudit.h"

#include <algorithm>
#include <iterator>

namespace
{

struct SReasonWords
{
    // Must equal the row's index in kReasons.
    EGateReason reason;
    const char* verdict;
    const char* word;
};

// In the order of EGateReason, which is the order of the declared decisions.
constexpr SReasonWords kReasons[] = {
    {EGateReason::kExempt, "pass", "exempt"},
    {EGateReason::kBlockedPath, "denied", "blocked-path"},
    {EGateReason::kNoCookie, "redirect", "no-cookie"},
    {EGateReason::kBadSignature, "redirect", "bad-signature"},
    {EGateReason::kExpired, "redirect", "expired"},
    {EGateReason::kLoggedOut, "pass", "logged-out"},
    {EGateReason::kReissued, "pass", "reissued"},
    {EGateReason::kPreviousSecret, "pass", "previous-secret"},
    {EGateReason::kAuthorised, "pass", "authorised"},
    {EGateReason::kPathUnreadable, "denied", "path-unreadable"},
    {EGateReason::kHeaderRefused, "denied", "header-refused"},
    {EGateReason::kRevoked, "redirect", "revoked"},
};

// Evaluated by the compiler: two swapped rows stop the build instead of reporting one reason under
// another's words.
constexpr bool ReasonsInOrder()
{
    for (size_t i = 0; i < std::size(kReasons); ++i)
        if (static_cast<size_t>(kReasons[i].reason) != i)
            return false;
    return true;
}
static_assert(ReasonsInOrder(), "kReasons follows EGateReason");
// The count hangs on kRevoked being the last reason. One added after it needs a row in kReasons,
// an entry in kDecisionLabels and its name here.
static_assert(std::size(kReasons) == static_cast<size_t>(EGateReason::kRevoked) + 1,
              "every reason has its words");

// Goes straight to the row by number, without a search, which is right only because ReasonsInOrder
// holds.
const SReasonWords& WordsOf(EGateReason reason)
{
    const size_t index = static_cast<size_t>(reason);
    return kReasons[index < std::size(kReasons) ? index : 0];
}

const HTTP_FILTER_DECISION_LABEL kDecisionLabels[] = {
    {kReasons[0].verdict, kReasons[0].word},   {kReasons[1].verdict, kReasons[1].word},
    {kReasons[2].verdict, kReasons[2].word},   {kReasons[3].verdict, kReasons[3].word},
    {kReasons[4].verdict, kReasons[4].word},   {kReasons[5].verdict, kReasons[5].word},
    {kReasons[6].verdict, kReasons[6].word},   {kReasons[7].verdict, kReasons[7].word},
    {kReasons[8].verdict, kReasons[8].word},   {kReasons[9].verdict, kReasons[9].word},
    {kReasons[10].verdict, kReasons[10].word}, {kReasons[11].verdict, kReasons[11].word},
};
static_assert(std::size(kDecisionLabels) == std::size(kReasons));

// In the order of the EGateEvent bits.
const LPCSTR kEventLabels[] = {"cookie-reissued", "cookie-cleared", "digest-failed",
                               "answered-401"};

// Holds pointers to the two tables, not copies, so they must stay in static storage as long as
// this does.
const HTTP_FILTER_DECISION_LABELS kLabels = {
    static_cast<DWORD>(std::size(kDecisionLabels)),
    kDecisionLabels,
    static_cast<DWORD>(std::size(kEventLabels)),
    kEventLabels,
};

} // namespace

const char* GateReasonWord(EGateReason reason) { return WordsOf(reason).word; }

const char* GateVerdictWord(EGateReason reason) { return WordsOf(reason).verdict; }

const HTTP_FILTER_DECISION_LABELS& GateDecisionLabels() { return kLabels; }

void AppendAuditValue(std::string& out, std::string_view value)
{
    if (value.empty())
    {
        out += '-';
        return;
    }
    if (value == "-")
    {
        out += "%2D";
        return;
    }
    // Runs of bytes that stay as they are go in one append each.
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Start of the bytes not yet written. For "a b" the blank at 1 writes "a" and "%20" and moves
    // this to 2; the append after the loop writes "b".
    size_t run = 0;
    for (size_t i = 0; i < value.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte > ' ' && byte < 0x7f && byte != '%' && byte != '"' && byte != '\\')
            continue;
        const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0f]};
        out.append(value.data() + run, i - run).append(escaped, sizeof escaped);
        run = i + 1;
    }
    out.append(value.data() + run, value.size() - run);
}

namespace
{

// The same test as in AppendAuditValue. Change both together, or the measured lengths no longer
// match what is written and the limit is missed.
bool KeptAsItIs(unsigned char byte)
{
    return byte > ' ' && byte < 0x7f && byte != '%' && byte != '"' && byte != '\\';
}

// The length of a value as AppendAuditValue writes it.
size_t AuditValueLength(std::string_view value)
{
    if (value.empty())
        return 1;
    if (value == "-")
        return 3;
    size_t length = 0;
    for (const char ch : value)
        length += KeptAsItIs(static_cast<unsigned char>(ch)) ? 1 : 3;
    return length;
}

// The longest beginning of `value` whose escaped form takes at most `room` bytes, ending before
// a UTF-8 continuation byte so that no character is split.
std::string_view FittingBeginning(std::string_view value, size_t room)
{
    size_t used = 0;
    size_t end = 0;
    while (end < value.size())
    {
        // An escape is taken whole or not at all: with room 4, "ab c" stops at the blank, since 2
        // + 3 is more than 4, and gives "ab".
        const size_t cost = KeptAsItIs(static_cast<unsigned char>(value[end])) ? 1 : 3;
        if (used + cost > room)
            break;
        used += cost;
        ++end;
    }
    if (end < value.size())
    {
        // Back to the start of the character that would be cut (at most three bytes back).
        size_t back = end;
        // `end` is the first byte left out; if it continues a character, that character's earlier
        // bytes must go too. For "a" and the bytes E2 82 AC with room 8, the cost reaches 7 before
        // AC, so `end` is 3; stepping back to E2 makes it 1 and only "a" stays.
        while (back > 0 && end - back < 3 &&
               (static_cast<unsigned char>(value[back]) & 0xc0) == 0x80)
            --back;
        // Still a continuation byte after three steps means the text is not valid UTF-8, and the
        // cut stays where the room ran out.
        if ((static_cast<unsigned char>(value[back]) & 0xc0) != 0x80)
            end = back;
    }
    return value.substr(0, end);
}

} // namespace

void AppendAuditLine(std::string& out, std::string_view client, std::string_view user,
                     std::string_view path, EGateReason reason, bool unauthorized, size_t limit)
{
    // Only the verdict changes for a 401; the reason word still tells why.
    const char* verdict = unauthorized ? "unauthorized" : GateVerdictWord(reason);
    const char* word = GateReasonWord(reason);
    out += "verdict=";
    out += verdict;
    out += " reason=";
    out += word;

    static constexpr const char* kNames[] = {"client", "user", "path"};
    std::string_view values[] = {client, user, path};
    constexpr size_t kCount = std::size(values);
    size_t needs[kCount];
    size_t total = 0;
    for (size_t i = 0; i < kCount; ++i)
    {
        needs[i] = AuditValueLength(values[i]);
        total += needs[i];
    }
    constexpr size_t kLabels = sizeof(" client= user= path=") - 1;
    bool capped[kCount] = {};
    if (out.size() + kLabels + total > limit)
    {
        // Room for the values, with the capped field at its longest; then shared out so that
        // short values stay whole and the long ones get equal parts of the rest.
        constexpr size_t kCappedField = sizeof(" capped=client,user,path") - 1;
        // Space for all three names after " capped=" is set aside before it is known which values
        // are cut, so fewer cuts leave the line shorter than the limit.
        const size_t fixed = out.size() + kLabels + kCappedField;
        size_t room = limit > fixed ? limit - fixed : 0;
        size_t order[kCount] = {0, 1, 2};
        // Shortest first, so that what a short value leaves over passes to the longer ones. Only
        // indices are sorted; the output order stays client, user, path.
        std::sort(std::begin(order), std::end(order),
                  [&](size_t a, size_t b) { return needs[a] < needs[b]; });
        for (size_t k = 0; k < kCount; ++k)
        {
            const size_t i = order[k];
            // An equal part for each value still to come. With room 100 and needs 10, 20 and 200
            // the shares are 33, 45 and 70: the first two stay whole and the third is cut to at
            // most 70.
            const size_t share = room / (kCount - k);
            if (needs[i] > share)
            {
                values[i] = FittingBeginning(values[i], share);
                capped[i] = true;
                // Measured again, because a cut before an escape or a character can use less than
                // its share. A value cut to nothing is written as "-", one byte.
                needs[i] = values[i].empty() ? 1 : AuditValueLength(values[i]);
            }
            // std::min keeps the unsigned room from wrapping below zero when even a "-" has no
            // room left.
            room -= std::min(room, needs[i]);
        }
    }
    for (size_t i = 0; i < kCount; ++i)
    {
        out += ' ';
        out += kNames[i];
        out += '=';
        AppendAuditValue(out, values[i]);
    }
    // The label serves as the first separator, so a line with no shortened value gets no "capped"
    // field.
    const char* separator = " capped=";
    for (size_t i = 0; i < kCount; ++i)
    {
        if (!capped[i])
            continue;
        out += separator;
        out += kNames[i];
        separator = ",";
    }
}
