// The filter and pin objects on their own: interfaces, reference counts,
// pins, enumerators, names and states.
#include <string>
#include <vector>

#include "test_fixture.h"

namespace zembrel::test {
namespace {

// Checks a lone pass-through filter and its pins through their COM interfaces: what they answer,
// whom they keep alive, what they enumerate and how they change state. Each test gets a new
// filter, held by the fixture's one pointer. Several tests end by reading the filter's reference
// count, because references to pins and enumerators show up there too; 1 means that everything
// handed out was given back. The enumerator tests run a table of steps on one enumerator, so each
// step starts at the position the previous one left.
class FilterObjectsTest : public LiveObjectsTest {
protected:
    // Lends the pin without a reference, so callers don't release it. An index past the last pin
    // gives null.
    IPin* Pin(int n) { return m_pFilter->GetPin(n); }

    ComPtr<CTestPassThrough> m_pFilter = CTestPassThrough::Create();
};

TEST_F(FilterObjectsTest, AnswersItsInterfacesAndRefusesOthers) {
    struct Case {
        int object;  // -1 the filter, else the pin index
        const IID* iid;
        HRESULT hr;
    };
    // Filter and pins are separate COM objects, so neither answers for the other: the filter
    // refuses IPin, the pins refuse IBaseFilter. IMemInputPin belongs to the input pin, index 0,
    // and the output pin refuses it.
    const Case cases[] = {
        {-1, &IID_IUnknown, S_OK},           {-1, &IID_IBaseFilter, S_OK},
        {-1, &IID_IMediaFilter, S_OK},       {-1, &IID_IPersist, S_OK},
        {-1, &IID_IAMovieSetup, S_OK},       {-1, &IID_IPin, E_NOINTERFACE},
        {-1, &IID_IMemInputPin, E_NOINTERFACE}, {-1, &IID_IMediaSeeking, E_NOINTERFACE},
        {0, &IID_IUnknown, S_OK},            {0, &IID_IPin, S_OK},
        {0, &IID_IMemInputPin, S_OK},        {0, &IID_IBaseFilter, E_NOINTERFACE},
        {0, &IID_IMediaFilter, E_NOINTERFACE}, {1, &IID_IUnknown, S_OK},
        {1, &IID_IPin, S_OK},                {1, &IID_IMemInputPin, E_NOINTERFACE},
        {1, &IID_IBaseFilter, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // The filter inherits IUnknown along more than one path, so the cast goes through
        // IBaseFilter to name one; a direct cast would be ambiguous. A pin is already an IPin
        // pointer and needs one step.
        IUnknown* const pObject =
            c.object < 0 ? static_cast<IUnknown*>(static_cast<IBaseFilter*>(m_pFilter.Get()))
                         : static_cast<IUnknown*>(Pin(c.object));
        // A marker that is not null: a refusing QueryInterface has to overwrite it with null.
        void* pInterface = reinterpret_cast<void*>(1);
        EXPECT_EQ(pObject->QueryInterface(*c.iid, &pInterface), c.hr) << "object " << c.object;
        if (SUCCEEDED(c.hr)) {
            ASSERT_NE(pInterface, nullptr);
            // Every COM interface begins with the methods of IUnknown, so the pointer can be
            // released without knowing which interface it is.
            static_cast<IUnknown*>(pInterface)->Release();
        } else {
            EXPECT_EQ(pInterface, nullptr);
        }
    }
    EXPECT_EQ(m_pFilter->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

// COM lets callers decide whether two interfaces belong to one object by comparing their IUnknown
// pointers, so the answer must be the same whichever interface is asked.
TEST_F(FilterObjectsTest, KeepsOneIdentityAcrossItsInterfaces) {
    ComPtr<IUnknown> pFromFilter;
    ComPtr<IUnknown> pFromSetup;
    ComPtr<IAMovieSetup> pSetup;
    // IAMovieSetup is a base beside IBaseFilter, so its pointer may have another address within
    // the same object.
    ASSERT_EQ(m_pFilter.As(&pSetup), S_OK);
    ASSERT_EQ(static_cast<IBaseFilter*>(m_pFilter.Get())->QueryInterface(
                  IID_IUnknown, reinterpret_cast<void**>(pFromFilter.GetAddressOf())),
              S_OK);
    ASSERT_EQ(pSetup->QueryInterface(IID_IUnknown,
                                     reinterpret_cast<void**>(pFromSetup.GetAddressOf())),
              S_OK);
    EXPECT_EQ(pFromFilter.Get(), pFromSetup.Get());
}

TEST_F(FilterObjectsTest, MakesBothPinsTogetherOnFirstRequest) {
    // Both pins, and the output pin's seeking, which lives inside it.
    constexpr LONG kObjects = 3;
    // Taken before any pin is requested. The counter is shared by all objects of the base class,
    // so only the difference says something about this filter.
    const LONG cBefore = CBaseObject::ObjectsActive();
    EXPECT_EQ(m_pFilter->GetPinCount(), 2);
    // Asks for the second pin first, to show that the order of requests doesn't matter: the input
    // pin is made along with it.
    ASSERT_NE(Pin(1), nullptr);
    EXPECT_EQ(CBaseObject::ObjectsActive(), cBefore + kObjects);
    EXPECT_NE(Pin(0), nullptr);
    // An index out of range must neither fail nor create anything, as the unchanged count after it
    // shows.
    EXPECT_EQ(Pin(2), nullptr);
    EXPECT_EQ(CBaseObject::ObjectsActive(), cBefore + kObjects);
}

TEST_F(FilterObjectsTest, AHeldPinKeepsItsFilterAlive) {
    ComPtr<IPin> pPin;
    ASSERT_EQ(m_pFilter->FindPin(L"Out", pPin.GetAddressOf()), S_OK);
    // A reference to a pin counts on its filter: one from the fixture and one from pPin make 2.
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 2u);
    const LONG cLive = CBaseObject::ObjectsActive();
    m_pFilter.Reset();
    // No object has gone away, although the fixture's pointer has; pPin alone now keeps the filter
    // and both pins.
    EXPECT_EQ(CBaseObject::ObjectsActive(), cLive);
    PIN_INFO info{};
    ASSERT_EQ(pPin->QueryPinInfo(&info), S_OK);
    ASSERT_NE(info.pFilter, nullptr);
    // QueryPinInfo added a reference to the filter, which makes 2 with pPin; releasing it returns
    // 1.
    EXPECT_EQ(info.pFilter->Release(), 1u);  // only the pin's reference is left
}

TEST_F(FilterObjectsTest, NamesItsPinsAndTheirIdentifiers) {
    struct Case {
        int index;
        const wchar_t* name;
        const wchar_t* id;
        PIN_DIRECTION dir;
    };
    // The name is for display, the identifier is what FindPin looks for. The loop below tries both
    // and expects the name to find nothing.
    const Case cases[] = {{0, L"XForm In", L"In", PINDIR_INPUT},
                          {1, L"XForm Out", L"Out", PINDIR_OUTPUT}};
    for (const Case& c : cases) {
        IPin* const pPin = Pin(c.index);
        PIN_INFO info{};
        ASSERT_EQ(pPin->QueryPinInfo(&info), S_OK);
        EXPECT_STREQ(info.achName, c.name);
        EXPECT_EQ(info.dir, c.dir);
        EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(m_pFilter.Get()));
        // The structure carries a reference to the filter that the caller has to give back, or the
        // final count of 1 would not hold.
        info.pFilter->Release();
        PIN_DIRECTION dir{};
        EXPECT_EQ(pPin->QueryDirection(&dir), S_OK);
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(PinId(pPin), c.id);

        ComPtr<IPin> pFound;
        EXPECT_EQ(m_pFilter->FindPin(c.id, pFound.GetAddressOf()), S_OK);
        EXPECT_EQ(pFound.Get(), pPin);
        // pFound still holds the pin from the successful search, so it is released before its
        // address is passed on. The failing call must then leave it null.
        EXPECT_EQ(m_pFilter->FindPin(c.name, pFound.ReleaseAndGetAddressOf()), VFW_E_NOT_FOUND);
        EXPECT_EQ(pFound.Get(), nullptr);
    }
    IPin* pPin = nullptr;
    EXPECT_EQ(m_pFilter->FindPin(L"", &pPin), VFW_E_NOT_FOUND);
    EXPECT_EQ(m_pFilter->FindPin(nullptr, &pPin), E_POINTER);
    EXPECT_EQ(m_pFilter->FindPin(L"In", nullptr), E_POINTER);
    EXPECT_EQ(Pin(0)->QueryId(nullptr), E_POINTER);
    EXPECT_EQ(Pin(0)->QueryPinInfo(nullptr), E_POINTER);
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 1u);
}

// One step on an enumerator and what it must give: the result, the count
// fetched and the identifiers of what was fetched.
struct EnumStep {
    // Reset and Clone ignore count, and ids only matters for Next.
    enum Op { Next, Skip, Reset, Clone } op;
    ULONG count;
    HRESULT hr;
    // For pins these are compared one by one. The media type test only uses how many there are,
    // and writes "type" for each type it expects.
    std::vector<std::wstring> ids;
};

TEST_F(FilterObjectsTest, EnumeratesPinsWithCountsSkipsAndClones) {
    // Next hands over what is left even when it returns S_FALSE: asking for 3 from the start gives
    // both pins. Skip returns S_OK when it lands exactly on the end, as with 2 from the start, and
    // S_FALSE when it would go past it, as with 5. Asking for 0 pins succeeds and moves nothing.
    const EnumStep steps[] = {
        {EnumStep::Next, 1, S_OK, {L"In"}},
        {EnumStep::Next, 1, S_OK, {L"Out"}},
        {EnumStep::Next, 1, S_FALSE, {}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Next, 3, S_FALSE, {L"In", L"Out"}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Next, 0, S_OK, {}},
        {EnumStep::Skip, 1, S_OK, {}},
        {EnumStep::Clone, 0, S_OK, {}},  // the clone continues from here
        {EnumStep::Next, 2, S_FALSE, {L"Out"}},
        {EnumStep::Skip, 1, S_FALSE, {}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Skip, 2, S_OK, {}},
        {EnumStep::Next, 1, S_FALSE, {}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Skip, 5, S_FALSE, {}},
    };
    ComPtr<IEnumPins> pEnum;
    ASSERT_EQ(m_pFilter->EnumPins(pEnum.GetAddressOf()), S_OK);
    int nStep = 0;
    for (const EnumStep& step : steps) {
        SCOPED_TRACE(nStep++);
        switch (step.op) {
            case EnumStep::Next: {
                // Three slots are enough for the largest count in the table; a step that asks for
                // more needs a larger array.
                IPin* apPins[3] = {};
                // No step expects 99, so a Next that leaves the count unset is noticed.
                ULONG cFetched = 99;
                EXPECT_EQ(pEnum->Next(step.count, apPins, &cFetched), step.hr);
                // Has to stop the test on a mismatch, because the loop indexes ids by the fetched
                // count.
                ASSERT_EQ(cFetched, step.ids.size());
                for (ULONG i = 0; i < cFetched; ++i) {
                    EXPECT_EQ(PinId(apPins[i]), step.ids[i]);
                    apPins[i]->Release();
                }
                break;
            }
            case EnumStep::Skip: EXPECT_EQ(pEnum->Skip(step.count), step.hr); break;
            case EnumStep::Reset: EXPECT_EQ(pEnum->Reset(), step.hr); break;
            case EnumStep::Clone: {
                ComPtr<IEnumPins> pClone;
                EXPECT_EQ(pEnum->Clone(pClone.GetAddressOf()), step.hr);
                // Releases the original enumerator, so the remaining steps show that the clone has
                // its own position and can live alone.
                pEnum = pClone;
                break;
            }
        }
    }
    IPin* apPins[2] = {};
    // The count may be left out only when a single item is asked for; otherwise the caller
    // couldn't tell how many slots were filled.
    EXPECT_EQ(pEnum->Next(2, apPins, nullptr), E_INVALIDARG);
    EXPECT_EQ(pEnum->Next(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(pEnum->Clone(nullptr), E_POINTER);
    EXPECT_EQ(m_pFilter->EnumPins(nullptr), E_POINTER);
    // The enumerator holds the filter; the fetched pins are all released.
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 2u);
    pEnum.Reset();
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 1u);
}

TEST_F(FilterObjectsTest, EnumeratesMediaTypesWithCountsSkipsAndClones) {
    const CMediaType mt = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    ComPtr<CTestSource> pSource = CTestSource::Create(mt, {});
    // The source offers just the type it was created with, so the end is one step from the start.
    // The clone is taken at the start: its first Skip reaches the end and the second fails. After
    // Skip 3 has overshot, the enumerator stays at the end and the last Next finds nothing.
    const EnumStep steps[] = {
        {EnumStep::Next, 1, S_OK, {L"type"}},
        {EnumStep::Next, 1, S_FALSE, {}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Next, 2, S_FALSE, {L"type"}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Clone, 0, S_OK, {}},
        {EnumStep::Skip, 1, S_OK, {}},
        {EnumStep::Skip, 1, S_FALSE, {}},
        {EnumStep::Reset, 0, S_OK, {}},
        {EnumStep::Skip, 3, S_FALSE, {}},
        {EnumStep::Next, 1, S_FALSE, {}},
    };
    ComPtr<IEnumMediaTypes> pEnum;
    ASSERT_EQ(pSource->OutputPin()->EnumMediaTypes(pEnum.GetAddressOf()), S_OK);
    int nStep = 0;
    for (const EnumStep& step : steps) {
        SCOPED_TRACE(nStep++);
        switch (step.op) {
            case EnumStep::Next: {
                AM_MEDIA_TYPE* apTypes[3] = {};
                ULONG cFetched = 99;
                EXPECT_EQ(pEnum->Next(step.count, apTypes, &cFetched), step.hr);
                ASSERT_EQ(cFetched, step.ids.size());
                for (ULONG i = 0; i < cFetched; ++i) {
                    // The comparison works on a temporary copy, so the fetched structure still has
                    // to be freed.
                    EXPECT_TRUE(CMediaType(*apTypes[i]) == mt);
                    // The caller owns each fetched structure together with its format block;
                    // DeleteMediaType frees both.
                    DeleteMediaType(apTypes[i]);
                }
                break;
            }
            case EnumStep::Skip: EXPECT_EQ(pEnum->Skip(step.count), step.hr); break;
            case EnumStep::Reset: EXPECT_EQ(pEnum->Reset(), step.hr); break;
            case EnumStep::Clone: {
                ComPtr<IEnumMediaTypes> pClone;
                EXPECT_EQ(pEnum->Clone(pClone.GetAddressOf()), step.hr);
                pEnum = pClone;
                break;
            }
        }
    }
    AM_MEDIA_TYPE* apTypes[2] = {};
    EXPECT_EQ(pEnum->Next(2, apTypes, nullptr), E_INVALIDARG);
    EXPECT_EQ(pEnum->Next(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(pEnum->Clone(nullptr), E_POINTER);

    // A change of the pin's types puts the enumerator out of step until Reset.
    pSource->OutputPin()->IncrementTypeVersion();
    EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    // Reset takes on the pin's new state and returns to the start, which is why one type can be
    // skipped again.
    EXPECT_EQ(pEnum->Reset(), S_OK);
    EXPECT_EQ(pEnum->Skip(1), S_OK);
}

TEST_F(FilterObjectsTest, OutputPinOffersAndAcceptsNothingWhileTheInputIsUnconnected) {
    ComPtr<IEnumMediaTypes> pEnum;
    // The enumerator itself is handed out without a connection; it is just empty.
    ASSERT_EQ(Pin(1)->EnumMediaTypes(pEnum.GetAddressOf()), S_OK);
    AM_MEDIA_TYPE* pType = nullptr;
    ULONG cFetched = 99;
    EXPECT_EQ(pEnum->Next(1, &pType, &cFetched), S_FALSE);
    EXPECT_EQ(cFetched, 0u);
    const CMediaType transport = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    // QueryAccept turns any refusal into S_FALSE, even where CheckMediaType on the same pin
    // returns an error code, as in the next check.
    EXPECT_EQ(Pin(1)->QueryAccept(&transport), S_FALSE);
    EXPECT_EQ(m_pFilter->OutputPin()->CheckMediaType(&transport), E_INVALIDARG);
    // The input pin judges a type on its own and needs no connection for it.
    EXPECT_EQ(Pin(0)->QueryAccept(&transport), S_OK);
    const CMediaType video(&MEDIATYPE_Video);
    EXPECT_EQ(Pin(0)->QueryAccept(&video), S_FALSE);
}

TEST_F(FilterObjectsTest, ChangesStateInAnyOrderWhileUnconnected) {
    enum Op { Stop, Pause, Run };
    // Covers each state requested twice in a row and Run straight from stopped, which has to work
    // without a Pause by the caller.
    const Op ops[] = {Run, Pause, Stop, Pause, Run, Stop, Stop, Run, Run, Pause, Pause, Stop};
    // Indexed by Op, so the order must follow the enum.
    const FILTER_STATE expected[] = {State_Stopped, State_Paused, State_Running};
    for (const Op op : ops) {
        HRESULT hr = E_FAIL;
        switch (op) {
            case Stop: hr = m_pFilter->Stop(); break;
            case Pause: hr = m_pFilter->Pause(); break;
            case Run: hr = m_pFilter->Run(0); break;
        }
        EXPECT_EQ(hr, S_OK);
        FILTER_STATE state{};
        // A timeout of 0 doesn't wait, so S_OK means that the change was complete when the call
        // returned.
        EXPECT_EQ(m_pFilter->GetState(0, &state), S_OK);
        EXPECT_EQ(state, expected[op]);
    }
    EXPECT_EQ(m_pFilter->GetState(0, nullptr), E_POINTER);
    // Unconnected, the filter never streams.
    EXPECT_EQ(m_pFilter->m_cStartStreaming, 0);
    EXPECT_EQ(m_pFilter->m_cStopStreaming, 0);
}

TEST_F(FilterObjectsTest, ReportsItsClassSetupAndClock) {
    CLSID clsid{};
    EXPECT_EQ(m_pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(m_pFilter->GetClassID(nullptr), E_POINTER);
    // Without setup data there is nothing to register, so the two calls below succeed with S_FALSE
    // and change nothing.
    EXPECT_EQ(m_pFilter->GetSetupData(), nullptr);
    EXPECT_EQ(m_pFilter->Register(), S_FALSE);
    EXPECT_EQ(m_pFilter->Unregister(), S_FALSE);
    // A marker again: the pointer must be cleared even though the method isn't implemented.
    LPWSTR pVendor = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(m_pFilter->QueryVendorInfo(&pVendor), E_NOTIMPL);
    EXPECT_EQ(pVendor, nullptr);

    REFERENCE_TIME rt = 0;
    // Stream time is measured against the reference clock, so it can't be given before one is set.
    EXPECT_EQ(m_pFilter->StreamTime(rt), VFW_E_NO_CLOCK);
    ComPtr<IReferenceClock> pClock;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IReferenceClock,
                               reinterpret_cast<void**>(pClock.GetAddressOf())),
              S_OK);
    EXPECT_EQ(m_pFilter->SetSyncSource(pClock.Get()), S_OK);
    // The test's pointer and the filter's own reference.
    EXPECT_EQ(RefCount(pClock.Get()), 2u);
    ComPtr<IReferenceClock> pGot;
    EXPECT_EQ(m_pFilter->GetSyncSource(pGot.GetAddressOf()), S_OK);
    EXPECT_EQ(pGot.Get(), pClock.Get());
    // Released here so that the count of 1 below is exact and the pointer is empty when it is
    // passed again.
    pGot.Reset();
    EXPECT_EQ(m_pFilter->StreamTime(rt), S_OK);
    EXPECT_EQ(m_pFilter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(RefCount(pClock.Get()), 1u);
    // Having no clock is not an error: the call succeeds and gives null.
    EXPECT_EQ(m_pFilter->GetSyncSource(pGot.GetAddressOf()), S_OK);
    EXPECT_EQ(pGot.Get(), nullptr);
}

TEST_F(FilterObjectsTest, JoinsAndLeavesARealGraphWithItsName) {
    ComPtr<IFilterGraph> pGraph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterGraph, reinterpret_cast<void**>(pGraph.GetAddressOf())),
              S_OK);
    ASSERT_EQ(pGraph->AddFilter(m_pFilter.Get(), L"Pass"), S_OK);
    FILTER_INFO info{};
    ASSERT_EQ(m_pFilter->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Pass");
    ASSERT_NE(info.pGraph, nullptr);
    // The graph may hand out different interface pointers for the same object, so the two are
    // compared by their IUnknown.
    ComPtr<IUnknown> pGraphIdentity;
    ComPtr<IUnknown> pInfoIdentity;
    pGraph.As(&pGraphIdentity);
    info.pGraph->QueryInterface(IID_IUnknown,
                                reinterpret_cast<void**>(pInfoIdentity.GetAddressOf()));
    EXPECT_EQ(pGraphIdentity.Get(), pInfoIdentity.Get());
    // QueryFilterInfo added this reference, and info is filled anew below, which would lose the
    // pointer.
    info.pGraph->Release();

    ASSERT_EQ(pGraph->RemoveFilter(m_pFilter.Get()), S_OK);
    ASSERT_EQ(m_pFilter->QueryFilterInfo(&info), S_OK);
    // Leaving the graph clears the name as well as the graph pointer.
    EXPECT_STREQ(info.achName, L"");
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(m_pFilter->QueryFilterInfo(nullptr), E_POINTER);
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 1u);
}

}  // namespace
}  // namespace zembrel::test
