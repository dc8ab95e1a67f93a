// The pointer array that host records carry (a batch's samples).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace zur {

// Layout kept in the order of the host's array: type table, entries, count,
// capacity, growth step. It does not own what its entries point to.
class CPtrArray {
public:
    CPtrArray() = default;
    CPtrArray(const CPtrArray&) = delete;
    CPtrArray& operator=(const CPtrArray&) = delete;
    ~CPtrArray() { std::free(m_pData); }

    std::int32_t GetSize() const { return m_nSize; }
    void* GetAt(std::int32_t i) const { return m_pData[i]; }
    void* const* GetData() const { return m_pData; }
    void SetAt(std::int32_t i, void* p) { m_pData[i] = p; }
    // Throws std::bad_alloc when memory runs out; the array is then unchanged.
    void Add(void* p) {
        Reserve(m_nSize + 1);
        m_pData[m_nSize++] = p;
    }
    void Reserve(std::int32_t n) {
        if (n <= m_nMaxSize)
            return;
        std::int32_t grow = m_nGrowBy > 0 ? m_nGrowBy : (m_nMaxSize < 4 ? 4 : m_nMaxSize);
        std::int32_t cap = m_nMaxSize + grow < n ? n : m_nMaxSize + grow;
        void* p = std::realloc(m_pData, static_cast<std::size_t>(cap) * sizeof(void*));
        if (!p)
            throw std::bad_alloc();
        m_pData = static_cast<void**>(p);
        m_nMaxSize = cap;
    }
    void RemoveAll() {
        std::free(m_pData);
        m_pData = nullptr;
        m_nSize = m_nMaxSize = 0;
    }

private:
    const void* m_typeTable = nullptr;
    void** m_pData = nullptr;
    std::int32_t m_nSize = 0;
    std::int32_t m_nMaxSize = 0;
    std::int32_t m_nGrowBy = 0;
};

} // namespace zur
