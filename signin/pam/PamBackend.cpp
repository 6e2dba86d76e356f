#include "signin/pam/PamBackend.h"

#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

namespace signin
{

namespace
{

// What the conversation hands to the modules: the password, once.
struct Conversation
{
    std::string_view password;
    bool answered = false;
};

void FreeResponses(pam_response* responses, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (responses[i].resp != nullptr)
        {
            explicit_bzero(responses[i].resp, strlen(responses[i].resp));
            free(responses[i].resp);
        }
    }
    free(responses);
}

// Answers the one password prompt (a prompt without echo) with the password and nothing else:
// a second password prompt (a one-time code, a new password) or a prompt with echo ends the
// attempt. Messages from the modules are not logged: some echo what was typed.
int Converse(int count, const pam_message** messages, pam_response** out, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || out == nullptr || data == nullptr)
        return PAM_CONV_ERR;
    auto& conversation = *static_cast<Conversation*>(data);
    auto* responses = static_cast<pam_response*>(calloc(count, sizeof(pam_response)));
    if (responses == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
    {
        switch (messages[i]->msg_style)
        {
        case PAM_PROMPT_ECHO_OFF:
            if (conversation.answered)
            {
                FreeResponses(responses, count);
                return PAM_CONV_ERR;
            }
            // The modules free the answer (after wiping it, as pam_unix does).
            responses[i].resp = strndup(conversation.password.data(), conversation.password.size());
            if (responses[i].resp == nullptr)
            {
                FreeResponses(responses, count);
                return PAM_BUF_ERR;
            }
            conversation.answered = true;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            FreeResponses(responses, count);
            return PAM_CONV_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

// PAM's own delay after a failure is replaced by none: the service applies one floor to every
// failure, whatever the back end, so that a failure of one kind cannot be told by its time.
void NoDelay(int, unsigned, void*) {}

AuthOutcome Outcome(AuthResult result, std::string detail)
{
    AuthOutcome outcome;
    outcome.result = result;
    outcome.detail = std::move(detail);
    return outcome;
}

class CPamBackend final : public IAuthBackend
{
public:
    explicit CPamBackend(const PamOptions& options) : m_options(options) {}

    std::string_view Name() const override { return "pam"; }

    // Each attempt has a PAM handle of its own, so attempts run in parallel without a lock.
    AuthOutcome Authenticate(std::string_view user, std::string_view password) override
    {
        if (password.empty())
            return Outcome(AuthResult::BadCredentials, "empty password refused before PAM");
        if (user.empty() || user.find('\0') != std::string_view::npos)
            return Outcome(AuthResult::BadCredentials, "user name refused before PAM");

        Conversation conversation{password};
        const pam_conv conv{&Converse, &conversation};
        pam_handle_t* pamh = nullptr;
        const std::string name(user);
        int rc = pam_start(m_options.service.c_str(), name.c_str(), &conv, &pamh);
        if (rc != PAM_SUCCESS || pamh == nullptr)
            return Outcome(AuthResult::BackendError,
                           "pam_start(" + m_options.service + "): " + pam_strerror(pamh, rc));

        AuthOutcome outcome = Run(pamh, name);
        pam_end(pamh, outcome.result == AuthResult::Ok ? PAM_SUCCESS : PAM_AUTH_ERR);
        return outcome;
    }

private:
    AuthOutcome Run(pam_handle_t* pamh, const std::string& name)
    {
        auto delay = reinterpret_cast<const void*>(&NoDelay);
        int rc = pam_set_item(pamh, PAM_FAIL_DELAY, delay);
        if (rc != PAM_SUCCESS)
            return Outcome(AuthResult::BackendError,
                           std::string("PAM_FAIL_DELAY: ") + pam_strerror(pamh, rc));

        rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        switch (rc)
        {
        case PAM_SUCCESS:
            break;
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_MAXTRIES:
        case PAM_CRED_INSUFFICIENT:
            return Outcome(AuthResult::BadCredentials, Stage("authenticate", pamh, rc));
        case PAM_NEW_AUTHTOK_REQD:
            return Outcome(AuthResult::PasswordExpired, Stage("authenticate", pamh, rc));
        case PAM_ACCT_EXPIRED:
            return Outcome(AuthResult::AccountRefused, Stage("authenticate", pamh, rc));
        default: // PAM_AUTHINFO_UNAVAIL, PAM_SYSTEM_ERR, PAM_CONV_ERR, PAM_ABORT, ...
            return Outcome(AuthResult::BackendError, Stage("authenticate", pamh, rc));
        }

        rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        switch (rc)
        {
        case PAM_SUCCESS:
            break;
        case PAM_NEW_AUTHTOK_REQD:
            return Outcome(AuthResult::PasswordExpired, Stage("account", pamh, rc));
        case PAM_ACCT_EXPIRED:
        case PAM_PERM_DENIED:
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
            return Outcome(AuthResult::AccountRefused, Stage("account", pamh, rc));
        default:
            return Outcome(AuthResult::BackendError, Stage("account", pamh, rc));
        }

        AuthOutcome outcome = Outcome(AuthResult::Ok, "service " + m_options.service);
        // A module may have mapped the name (pam_sss, pam_winbind): the user PAM signed in.
        const void* item = nullptr;
        if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr &&
            *static_cast<const char*>(item) != '\0')
            outcome.user = static_cast<const char*>(item);
        else
            outcome.user = name;
        return outcome;
    }

    std::string Stage(const char* stage, pam_handle_t* pamh, int rc) const
    {
        return "service " + m_options.service + ", " + stage + ": " + pam_strerror(pamh, rc);
    }

    const PamOptions m_options;
};

} // namespace

std::unique_ptr<IAuthBackend> MakePamBackend(const PamOptions& options, std::string& error)
{
    error.clear();
    // The name becomes a path under /etc/pam.d: a plain file name only.
    if (options.service.empty() || options.service.find('/') != std::string::npos ||
        options.service == "." || options.service == "..")
    {
        error = "not a PAM service name: \"" + options.service + "\"";
        return nullptr;
    }
    return std::make_unique<CPamBackend>(options);
}

} // namespace signin
