// Test support library; the loopback servers and process runner live here.
namespace velmic::testing {}
