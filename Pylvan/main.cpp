// The daemon's program entry. Start-up is wired here as the subsystems land.
int main()
{
    return 0;
}
