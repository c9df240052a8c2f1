/*
 * Hands the process arguments to run_request and exits with its status.
 */
#include "counter/request_driver.h"

int main(int argc, char** argv)
{
    return run_request(argc, argv);
}
