// velsftp's tests share one sshd and one AsyncSSH for the whole run.
#include <gtest/gtest.h>

#include "CliPeers.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new velunor::test::CliPeers);
    return RUN_ALL_TESTS();
}
