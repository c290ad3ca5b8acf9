// The class objects of zembrel.ax and the module's unload decision, as a
// host sees them through DllGetClassObject and DllCanUnloadNow.
#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>
#include <objidl.h>
#include <oaidl.h>

#include <gtest/gtest.h>

#include "module_under_test.h"
#include "zembrel.h"

namespace {

// A class identifier that the module does not serve.
constexpr CLSID kForeignClsid = {
    0x2B0C6F4E, 0x51A2, 0x4C37, {0x8D, 0x1E, 0x7A, 0x90, 0x33, 0x46, 0xC2, 0x08}};

// A recognisable non-null value for out pointers before a call. Afterwards the same value means
// the callee left the pointer alone, null means it was cleared, and anything else is an interface.
void* const kUntouched = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

// Brackets each test with the module's own unload answer: S_OK before and after means that the
// test released what it took. ComPtr locals of a test body are gone before TearDown runs, so raw
// pointers have to be released by hand.
class ClassObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_module.Loaded()) << "cannot load " << ::testing::PrintToString(
                                              ModuleUnderTest::BuiltPath());
        ASSERT_EQ(m_module.CanUnloadNow(), S_OK) << "a test before this one left objects behind";
    }
    void TearDown() override { EXPECT_EQ(m_module.CanUnloadNow(), S_OK) << "objects left behind"; }

    void GetFactory(ComPtr<IClassFactory>& factory) {
        // A fatal assertion needs a function that returns void, so the factory goes out through
        // the reference. A failure here ends this helper, not the test that called it.
        ASSERT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()),
                  S_OK);
        ASSERT_TRUE(factory);
    }

    ModuleUnderTest m_module;
};

TEST_F(ClassObjectTest, HandsOutANewClassObjectWithOneReference) {
    for (const IID* pIid : {&IID_IClassFactory, &IID_IUnknown}) {
        void* pFirst = kUntouched;
        void* pSecond = kUntouched;
        ASSERT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, *pIid, &pFirst), S_OK);
        // The second object is made while the first is still alive. Were the first released before
        // this call, its address could be used again and the comparison below would mean nothing.
        ASSERT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, *pIid, &pSecond), S_OK);
        EXPECT_NE(pFirst, pSecond) << "each call makes a new class object";

        // The cast holds for both identifiers, since IClassFactory derives from IUnknown alone.
        auto* pUnk = static_cast<IUnknown*>(pFirst);
        // The counts prove that the call returned one reference: 1 becomes 2, then 1, then 0. The
        // object is gone after the second Release, and pUnk with it.
        EXPECT_EQ(pUnk->AddRef(), 2u);
        EXPECT_EQ(pUnk->Release(), 1u);
        EXPECT_EQ(pUnk->Release(), 0u);
        static_cast<IUnknown*>(pSecond)->Release();
    }
}

TEST_F(ClassObjectTest, AsksForTheInterfaceFirstAndThenTheClass) {
    struct Case {
        const CLSID* pClsid;
        const IID* pIid;
        HRESULT hrExpected;
    };
    // The first three rows ask for an unsupported interface of a served, a foreign and a null
    // class and get the same answer, so the interface is decided before the class. The last three
    // ask for a supported interface, which leaves the class to decide.
    const Case cases[] = {
        {&CLSID_ZembrelFilter, &IID_IPersist, E_NOINTERFACE},
        {&kForeignClsid, &IID_IPersist, E_NOINTERFACE},
        {&CLSID_NULL, &IID_IDispatch, E_NOINTERFACE},
        {&kForeignClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&kForeignClsid, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        void* pv = kUntouched;
        EXPECT_EQ(m_module.GetClassObject(*c.pClsid, *c.pIid, &pv), c.hrExpected);
        // Unlike QueryInterface and CreateInstance, which clear the pointer when they refuse,
        // GetClassObject leaves it as the caller set it.
        EXPECT_EQ(pv, kUntouched) << "the out pointer is not written on refusal";
    }
}

TEST_F(ClassObjectTest, NullOutPointerIsRefused) {
    // With a good interface and a good class, the null pointer is the one reason left to refuse,
    // which makes it the last of the three checks.
    EXPECT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IUnknown, nullptr), E_POINTER);
    // The earlier decisions keep their answers.
    EXPECT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IPersist, nullptr), E_NOINTERFACE);
    EXPECT_EQ(m_module.GetClassObject(kForeignClsid, IID_IClassFactory, nullptr),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ClassObjectTest, ClassObjectAnswersForItsOwnInterfacesOnly) {
    ComPtr<IClassFactory> factory;
    GetFactory(factory);
    for (const IID* pIid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* pv = nullptr;
        ASSERT_EQ(factory->QueryInterface(*pIid, &pv), S_OK);
        // Both interfaces have to come back at the same address: they belong to one object with
        // one reference count.
        EXPECT_EQ(pv, static_cast<void*>(factory.Get()));
        static_cast<IUnknown*>(pv)->Release();
    }
    void* pv = kUntouched;
    EXPECT_EQ(factory->QueryInterface(IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ClassObjectTest, ModuleStaysWhileClassObjectsObjectsOrLocksLive) {
    ComPtr<IClassFactory> factory;
    GetFactory(factory);
    EXPECT_EQ(m_module.CanUnloadNow(), S_FALSE) << "class object alive";

    ComPtr<IPersist> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, filter.ReleaseAndGetVoidAddressOf()), S_OK);
    // Dropping the factory first leaves the filter as the sole thing that can hold the module, so
    // the next answer speaks for the object alone.
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_FALSE) << "object alive";
    filter.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK);

    GetFactory(factory);
    // Locks count for the module, not for the class object that took them. Two are taken here, and
    // later class objects give them back one by one: 2, then 1, then 0.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // A live class object already makes the answer S_FALSE, so it has to go before the check can
    // show the effect of the locks.
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_FALSE) << "two locks";

    GetFactory(factory);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_FALSE) << "one lock left";

    GetFactory(factory);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, CreatesTheFilterClass) {
    ComPtr<IClassFactory> factory;
    GetFactory(factory);
    // A refused call must not leave an object behind either; TearDown would notice it.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersist, nullptr), E_POINTER);

    ComPtr<IPersist> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, filter.ReleaseAndGetVoidAddressOf()), S_OK);
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ZembrelFilter));
}

TEST_F(ClassObjectTest, ObjectLackingTheInterfaceIsDestroyedAgain) {
    ComPtr<IClassFactory> factory;
    GetFactory(factory);
    void* pv = kUntouched;
    // The class can be created but does not offer IDispatch, so the failure comes from the
    // interface query, and the pattern in pv has to turn into null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK) << "the object made for the query is gone";
}

// An outer object that aggregates the filter: it counts the queries that
// the inner object hands on to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none
class OuterObject : public IUnknown {
public:
    // Counts before it looks at the arguments, so refused queries count as well. IUnknown is the
    // sole interface it grants, with a reference for the caller.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        ++m_cQueries;
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Does not delete at zero, because the object is a local variable of the test.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    int Queries() const { return m_cQueries; }

private:
    int m_cRef = 1;  // lives on the stack of the test
    int m_cQueries = 0;
};
#pragma GCC diagnostic pop

TEST_F(ClassObjectTest, AggregationHandsOutOnlyTheInnerUnknown) {
    ComPtr<IClassFactory> factory;
    GetFactory(factory);
    // Declared before the inner pointers, so that it outlives them even if an assertion ends the
    // test early: their releases may still call into it.
    OuterObject outer;

    void* pv = kUntouched;
    // COM lets an aggregating caller ask for IUnknown only at creation, because any other
    // interface would already delegate to the outer object. The same request succeeds without an
    // outer object.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);

    ComPtr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.ReleaseAndGetVoidAddressOf()), S_OK);
    ASSERT_TRUE(inner);
    EXPECT_NE(static_cast<void*>(inner.Get()), static_cast<void*>(&outer));

    // The inner IUnknown answers for the object itself, not for the outer.
    ComPtr<IUnknown> innerAgain;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, innerAgain.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(innerAgain.Get(), inner.Get());
    innerAgain.Reset();
    EXPECT_EQ(outer.Queries(), 0);

    // The object's other interfaces delegate to the outer object.
    ComPtr<IPersist> persist;
    // The inner IUnknown answers this query itself, but the reference behind the returned
    // interface is counted on the outer object. The outer's query count is therefore still 0 here.
    ASSERT_EQ(inner->QueryInterface(IID_IPersist, persist.ReleaseAndGetVoidAddressOf()), S_OK);
    ComPtr<IUnknown> viaPersist;
    // This query goes through a delegating interface, so it reaches the outer object, returns the
    // outer's identity and raises the count from 0 to 1.
    ASSERT_EQ(persist->QueryInterface(IID_IUnknown, viaPersist.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(static_cast<void*>(viaPersist.Get()), static_cast<void*>(&outer));
    EXPECT_EQ(outer.Queries(), 1);
    // The order matters: persist delegates its Release to the outer object and does not keep the
    // inner one alive. The inner IUnknown owns that object, so it goes after the interfaces taken
    // from it.
    viaPersist.Reset();
    persist.Reset();
    inner.Reset();
    factory.Reset();
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK);
}

// Runs 8 times 2000, or 16000, balanced rounds against the same module counts. An update lost
// between threads would leave a count off zero and show in the final unload answer.
TEST_F(ClassObjectTest, CountsStayBalancedAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                IClassFactory* pFactory = nullptr;
                if (m_module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory,
                                            reinterpret_cast<void**>(&pFactory)) != S_OK) {
                    // Workers note failures in an atomic counter, and the main thread judges them
                    // once, after the join.
                    ++failures;
                    continue;
                }
                // The lock, the filter and the extra reference overlap within a round, so the
                // counts for locks, objects and references are all under contention.
                pFactory->LockServer(TRUE);
                IPersist* pFilter = nullptr;
                if (pFactory->CreateInstance(nullptr, IID_IPersist,
                                             reinterpret_cast<void**>(&pFilter)) == S_OK) {
                    pFilter->Release();
                } else {
                    ++failures;
                }
                pFactory->AddRef();
                pFactory->Release();
                pFactory->LockServer(FALSE);
                pFactory->Release();
            }
        });
    }
    // The threads use locals of this test by reference, so they have to end before it does. The
    // unload answer also means something only once no thread still holds an object.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK);
}

}  // namespace
