/* A PAM module for the tests only: its account stage answers, for the users named in its
 * arguments ("bob=new_authtok_reqd"), the result named there, and success for everyone else.
 * Its auth stage does nothing (success), so it stacks behind a real password check. */
#include <security/pam_modules.h>
#include <string.h>

static int ResultNamed(const char* name)
{
    if (strcmp(name, "new_authtok_reqd") == 0)
        return PAM_NEW_AUTHTOK_REQD;
    if (strcmp(name, "acct_expired") == 0)
        return PAM_ACCT_EXPIRED;
    if (strcmp(name, "perm_denied") == 0)
        return PAM_PERM_DENIED;
    if (strcmp(name, "authinfo_unavail") == 0)
        return PAM_AUTHINFO_UNAVAIL;
    return PAM_SYSTEM_ERR;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)flags;
    const char* user = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL)
        return PAM_USER_UNKNOWN;
    const size_t length = strlen(user);
    for (int i = 0; i < argc; ++i)
    {
        if (strncmp(argv[i], user, length) == 0 && argv[i][length] == '=')
            return ResultNamed(argv[i] + length + 1);
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
