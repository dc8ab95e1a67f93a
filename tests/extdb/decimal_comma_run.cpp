// With KESTO_TEST_DECIMAL_COMMA=1 the whole program runs under a locale whose
// decimal point is a comma, as the plug-in does in a host with windows under
// an operator's locale: the toolkit sets the process's locale from the
// environment when it starts, and every printf and strtod follows it.
#include "tests/support/decimal_comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

class CDecimalCommaRun : public ::testing::Environment {
public:
    void SetUp() override {
        m_locale = std::make_unique<kestotest::CDecimalCommaLocale>();
        ASSERT_FALSE(m_locale->Name().empty()) << m_locale->Error();
        ASSERT_TRUE(m_locale->Use()) << m_locale->Name();
        // Otherwise the run would only repeat the first.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

private:
    std::unique_ptr<kestotest::CDecimalCommaLocale> m_locale;
};

const bool g_registered = [] {
    const char* on = std::getenv("KESTO_TEST_DECIMAL_COMMA");
    if (on && std::string(on) == "1")
        ::testing::AddGlobalTestEnvironment(new CDecimalCommaRun);
    return true;
}();

} // namespace
