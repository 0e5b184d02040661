// Keeps the support library non-empty before any support file exists.
namespace fanout2_test_support {}
