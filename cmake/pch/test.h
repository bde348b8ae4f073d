// Precompiled for every target that compiles against GoogleTest.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
