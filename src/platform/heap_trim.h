#pragma once
// Hands the free pages of the C heap back to the system. Training allocates and frees buffers
// of many sizes on every worker; what is free when it ends would otherwise stay resident in the
// caller's process.
namespace quorvel {

void return_free_heap_pages();

}  // namespace quorvel
