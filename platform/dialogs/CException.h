// Exceptions of the application framework. They are thrown by value and caught by reference.
#pragma once

#include <exception>

class CException : public std::exception
{
public:
    const char* what() const noexcept override { return "CException"; }
};

// An expected failure that the code raising it has already reported to the user (or that needs
// no report): a validation that showed its message, an operation refused by the system.
class CUserException : public CException
{
public:
    const char* what() const noexcept override { return "CUserException"; }
};

[[noreturn]] void AfxThrowUserException();
