// Test fixtures over the fake service: one service per test suite, started before its first test
// and stopped after its last, and every test starting with no fault set.
#pragma once

#include <gtest/gtest.h>

#include "testing/fake_service/harness.h"

namespace fake_service {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(FakeService::start()); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->control("POST", "/_fake/faults/clear"); }

  static inline FakeService* service_ = nullptr;
};

// For the tests of signing in: the authorize page answers at once, as if the user allowed.
class SignInServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    service_->control("POST", "/_fake/config", {{"authorize", "auto"}});
  }
};

}  // namespace fake_service
