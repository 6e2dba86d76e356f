// The application framework's root class and its exception classes. A framework routine that
// has already told the user what went wrong throws CUserException; callers catch CException*
// and Delete() it.
#pragma once

class CObject
{
public:
    virtual ~CObject() = default;

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

class CException : public CObject
{
public:
    // Frees an exception caught by pointer.
    void Delete() { delete this; }
};

class CUserException : public CException
{
};

// Throws a new CUserException, caught as CException*.
[[noreturn]] inline void AfxThrowUserException() { throw new CUserException; }
