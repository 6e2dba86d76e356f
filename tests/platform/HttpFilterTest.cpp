// The filter base class's dispatch and the two module entry points, driven through the test host.
#include "platform/isapi/CHttpFilter.h"
#include "tests/support/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

namespace
{

// The tests drive a probe filter that records what its handler was given and can be told to throw,
// so one class serves both the success and the failure cases. They reach it in two ways: the test
// host runs a filter object directly, or it runs HttpFilterProc, which has to find the filter
// through the module's registered pointer. That pointer is shared state: constructing a filter
// sets it and destroying the registered one clears it, so the scope of each local filter decides
// what the entry points see. Compile-time checks on the ABI sizes, offsets and constants come
// first.
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
// sizeof on the array member counts the terminator, so 257 leaves room for 256 characters of text.
static_assert(sizeof(HTTP_FILTER_VERSION::lpszFilterDesc) == 257);
// Only the relative order of the two members is checked, because their exact offsets change with
// the size of a pointer.
static_assert(offsetof(HTTP_FILTER_CONTEXT, GetServerVariable) >
              offsetof(HTTP_FILTER_CONTEXT, pFilterContext));
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, GetHeader) == 0);
// The three values checked lie two apart (0, 2 and 4 above the base). A shifted constant would
// change what a handler's return value tells the server.
static_assert(SF_STATUS_REQ_FINISHED == 0x8000000 && SF_STATUS_REQ_NEXT_NOTIFICATION == 0x8000002 &&
              SF_STATUS_REQ_ERROR == 0x8000004);
// The flags must be distinct bits for the OR to give this sum: 0x80000 + 0x4000 + 0x1 + 0x2 =
// 0x84003.
static_assert((SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SECURE_PORT |
               SF_NOTIFY_NONSECURE_PORT) == 0x00084003);
static_assert(HTTP_FILTER_REVISION == 0x00060000);

// The throwing values cover a standard exception with a message, the one used for failed
// allocations, and a type outside the std::exception hierarchy.
enum class Behaviour
{
    Answer,
    ThrowRuntimeError,
    ThrowBadAlloc,
    ThrowInt,
};

class CProbeFilter : public CHttpFilter
{
public:
    Behaviour behaviour = Behaviour::Answer;
    int preprocCalls = 0;
    // Null until the handler runs, so a call that never arrived cannot compare equal to the host's
    // own records.
    PHTTP_FILTER_PREPROC_HEADERS seenHeaders = nullptr;
    PHTTP_FILTER_CONTEXT seenContext = nullptr;

    BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) override
    {
        // Throws before the record is written, so a failing call leaves pVer untouched by the
        // filter.
        Throw();
        pVer->dwFilterVersion = HTTP_FILTER_REVISION;
        pVer->dwFlags = SF_NOTIFY_PREPROC_HEADERS;
        return TRUE;
    }

    DWORD OnPreprocHeaders(CHttpFilterContext* pfc, PHTTP_FILTER_PREPROC_HEADERS pHeaders) override
    {
        // Counted before Throw(), so a call that ends in an exception still shows up in the count.
        ++preprocCalls;
        seenContext = pfc->m_pFC;
        seenHeaders = pHeaders;
        Throw();
        // Differs from the base handlers' NEXT_NOTIFICATION and from the ERROR expected of a
        // failing entry point, so the status alone shows that this handler answered.
        return SF_STATUS_REQ_FINISHED;
    }

    // Reached only if the dispatcher sent another notification here.
    DWORD OnUrlMap(CHttpFilterContext*, PHTTP_FILTER_URL_MAP) override
    {
        // No test expects this status, so a call that strayed here would fail the comparison in
        // the dispatch test.
        return SF_STATUS_REQ_HANDLED_NOTIFICATION;
    }
    DWORD OnEndOfRequest(CHttpFilterContext*) override
    {
        return SF_STATUS_REQ_HANDLED_NOTIFICATION;
    }

private:
    void Throw()
    {
        switch (behaviour)
        {
        case Behaviour::Answer:
            return;
        case Behaviour::ThrowRuntimeError:
            throw std::runtime_error("settings store failed");
        case Behaviour::ThrowBadAlloc:
            throw std::bad_alloc();
        case Behaviour::ThrowInt:
            // An int does not derive from std::exception, so a catch clause for that type would
            // let it through; only catch (...) or a handler for int stops it.
            throw 7;
        }
    }
};

TEST(CHttpFilter, SendsPreprocHeadersToItsHandlerAndLetsEveryOtherNotificationGoOn)
{
    CProbeFilter filter;
    CTestHost host;
    // Run without a notification argument must arrive as the preprocess-headers notification, as
    // the call count below confirms.
    EXPECT_EQ(host.Run(filter), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(filter.preprocCalls, 1);
    // Pointer comparison: the handler must see the host's own context and headers, not copies of
    // them.
    EXPECT_EQ(filter.seenContext, host.Context());
    EXPECT_EQ(filter.seenHeaders, host.Headers());

    // The probe overrides the URL_MAP and END_OF_REQUEST handlers to return another status, yet
    // NEXT_NOTIFICATION is expected for both, so the dispatcher must not call them. The final 0
    // stands for a notification with no bit set.
    const DWORD others[] = {SF_NOTIFY_READ_RAW_DATA,
                            SF_NOTIFY_AUTHENTICATION,
                            SF_NOTIFY_URL_MAP,
                            SF_NOTIFY_ACCESS_DENIED,
                            SF_NOTIFY_SEND_RESPONSE,
                            SF_NOTIFY_SEND_RAW_DATA,
                            SF_NOTIFY_LOG,
                            SF_NOTIFY_END_OF_REQUEST,
                            SF_NOTIFY_END_OF_NET_SESSION,
                            SF_NOTIFY_AUTH_COMPLETE,
                            0};
    for (DWORD notification : others)
        EXPECT_EQ(host.Run(filter, notification),
                  static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION))
            << notification;
    // Still the one call from the first Run: none of the eleven notifications in the loop may
    // reach the headers handler.
    EXPECT_EQ(filter.preprocCalls, 1);
}

TEST(CHttpFilter, BaseHandlersAllLetTheRequestGoOn)
{
    CHttpFilter base;
    CTestHost host;
    EXPECT_EQ(host.Run(base), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    CHttpFilterContext context(host.Context());
    // The base handlers are called directly here. The null records mean that a base handler must
    // return its status without reading its data argument.
    EXPECT_EQ(base.OnReadRawData(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnAuthentication(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnUrlMap(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnSendRawData(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnLog(&context, nullptr), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnEndOfNetSession(&context),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnEndOfRequest(&context), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnAuthComplete(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnSendResponse(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(base.OnAccessDenied(&context, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
}

TEST(FilterExports, HandEveryCallToTheRegisteredFilter)
{
    CProbeFilter filter;
    // Nothing registers the filter explicitly; its constructor must have done so. The assertion
    // stops the test early, because the entry points below depend on this pointer.
    ASSERT_EQ(CHttpFilter::GetModuleFilter(), &filter);
    HTTP_FILTER_VERSION version{};
    EXPECT_EQ(GetFilterVersion(&version), TRUE);
    EXPECT_EQ(version.dwFlags, static_cast<DWORD>(SF_NOTIFY_PREPROC_HEADERS));
    CTestHost host;
    EXPECT_EQ(host.Run(HttpFilterProc), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    // A log notification passes through the entry point without touching the handler, so the count
    // below stays at one.
    EXPECT_EQ(host.Run(HttpFilterProc, SF_NOTIFY_LOG),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(filter.preprocCalls, 1);
}

TEST(FilterExports, AnExceptionNeverCrossesIntoTheServer)
{
    for (Behaviour behaviour :
         {Behaviour::ThrowRuntimeError, Behaviour::ThrowBadAlloc, Behaviour::ThrowInt})
    {
        // A new filter for each kind of exception starts its count at zero and registers itself
        // for that pass.
        CProbeFilter filter;
        filter.behaviour = behaviour;
        HTTP_FILTER_VERSION version{};
        EXPECT_EQ(GetFilterVersion(&version), FALSE);
        CTestHost host;
        EXPECT_EQ(host.Run(HttpFilterProc), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
        // GetFilterVersion throws without counting, so the one call is the headers notification
        // that ended in SF_STATUS_REQ_ERROR.
        EXPECT_EQ(filter.preprocCalls, 1);
    }
}

TEST(FilterExports, MissingRecordsAreRefusedBeforeTheFilterSeesThem)
{
    // A working filter is registered throughout, so the refusals below can only come from the null
    // arguments.
    CProbeFilter filter;
    EXPECT_EQ(GetFilterVersion(nullptr), FALSE);
    EXPECT_EQ(HttpFilterProc(nullptr, SF_NOTIFY_PREPROC_HEADERS, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_ERROR));
    CTestHost host;
    // Here the context is valid and only the notification record is null, which must be refused as
    // well.
    EXPECT_EQ(HttpFilterProc(host.Context(), SF_NOTIFY_PREPROC_HEADERS, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_ERROR));
    EXPECT_EQ(filter.preprocCalls, 0);
}

TEST(FilterExports, WithoutAFilterObjectTheModuleRefusesToLoadAndFailsRequests)
{
    {
        // Registers on construction and must clear the registration at the closing brace;
        // otherwise the entry points would follow a pointer to a dead object.
        CProbeFilter gone;
    }
    ASSERT_EQ(CHttpFilter::GetModuleFilter(), nullptr);
    HTTP_FILTER_VERSION version{};
    EXPECT_EQ(GetFilterVersion(&version), FALSE);
    CTestHost host;
    EXPECT_EQ(host.Run(HttpFilterProc), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
}

// A filter that declares decisions (one, and one event), or throws while it does.
class CDecidingFilter : public CProbeFilter
{
public:
    BOOL GetDecisionLabels(PHTTP_FILTER_DECISION_LABELS labels) override
    {
        // Static storage, because the label record carries only pointers and the caller reads them
        // after this method has returned.
        static const HTTP_FILTER_DECISION_LABEL kDecisions[] = {{"pass", "always"}};
        static const LPCSTR kEvents[] = {"seen"};
        if (behaviour != Behaviour::Answer)
            throw std::runtime_error("no labels");
        *labels = {1, kDecisions, 1, kEvents};
        return TRUE;
    }
};

TEST(FilterExports, DecisionLabelsComeFromTheFilterOrNoneAtAll)
{
    HTTP_FILTER_DECISION_LABELS labels{};
    EXPECT_EQ(GetFilterDecisionLabels(nullptr), FALSE);
    {
        CProbeFilter silent; // the base class declares none
        EXPECT_EQ(GetFilterDecisionLabels(&labels), FALSE);
        EXPECT_EQ(labels.cDecisions, 0u);
        EXPECT_EQ(labels.pDecisions, nullptr);
    }
    {
        CDecidingFilter deciding;
        ASSERT_EQ(GetFilterDecisionLabels(&labels), TRUE);
        ASSERT_EQ(labels.cDecisions, 1u);
        EXPECT_STREQ(labels.pDecisions[0].pszReason, "always");
        ASSERT_EQ(labels.cEvents, 1u);
        EXPECT_STREQ(labels.ppszEvents[0], "seen");
        // The labels still hold the counts of one from the successful call, so the zeros expected
        // below show that a failing call clears the record.
        deciding.behaviour = Behaviour::ThrowRuntimeError;
        EXPECT_EQ(GetFilterDecisionLabels(&labels), FALSE);
        EXPECT_EQ(labels.cDecisions, 0u);
        EXPECT_EQ(labels.cEvents, 0u);
    }
    ASSERT_EQ(CHttpFilter::GetModuleFilter(), nullptr);
    EXPECT_EQ(GetFilterDecisionLabels(&labels), FALSE);
}

TEST(CHttpFilter, DestroyingAFilterThatIsNotRegisteredLeavesTheRecordAlone)
{
    // The first filter registers itself, then the second takes its place, so the newest filter is
    // the one on record.
    auto first = std::make_unique<CProbeFilter>();
    CProbeFilter second;
    ASSERT_EQ(CHttpFilter::GetModuleFilter(), &second);
    // The destructor may clear the registration only when it points to the object being destroyed;
    // clearing it regardless would unregister the second filter, which is still alive.
    first.reset();
    EXPECT_EQ(CHttpFilter::GetModuleFilter(), &second);
}

} // namespace
