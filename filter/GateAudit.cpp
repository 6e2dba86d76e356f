#include "filter/GateAudit.h"

#include <iterator>

namespace
{

struct SReasonWords
{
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

constexpr bool ReasonsInOrder()
{
    for (size_t i = 0; i < std::size(kReasons); ++i)
        if (static_cast<size_t>(kReasons[i].reason) != i)
            return false;
    return true;
}
static_assert(ReasonsInOrder(), "kReasons follows EGateReason");
static_assert(std::size(kReasons) == static_cast<size_t>(EGateReason::kRevoked) + 1,
              "every reason has its words");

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

void AppendAuditLine(std::string& out, std::string_view client, std::string_view user,
                     std::string_view path, EGateReason reason, bool unauthorized)
{
    out += "client=";
    AppendAuditValue(out, client);
    out += " user=";
    AppendAuditValue(out, user);
    out += " path=";
    AppendAuditValue(out, path);
    out += " verdict=";
    out += unauthorized ? "unauthorized" : GateVerdictWord(reason);
    out += " reason=";
    out += GateReasonWord(reason);
}
