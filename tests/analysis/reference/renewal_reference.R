# Reference numbers of the renewal estimator for tests/analysis/rt_test.cpp, from Debian's
# r-cran-epiestim 2.2.4 (estimate_R, method "non_parametric_si": the serial interval given as
# explicit daily weights, day 0 weight 0 as that method requires). Run once by hand:
#   Rscript tests/analysis/reference/renewal_reference.R
# and copy the printed rows into the test; the test suite never needs R.
suppressMessages(library(EpiEstim))
options(digits = 17)
si <- c(0, 0.2, 0.5, 0.3)
local <- c(10, 12, 15, 20, 24, 30, 33, 41, 45, 52, 60, 64, 70, 71, 75, 73, 70, 66, 60, 55)
imported <- c(0, 0, 3, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0)
show <- function(name, r) {
  cat(name, "\n")
  R <- r$R
  for (i in seq_len(nrow(R))) {
    cat(sprintf("    {%d, %d, %.17g, %.17g, %.17g, %.17g, %.17g},\n", R$t_start[i], R$t_end[i],
                R[i, "Mean(R)"], R[i, "Std(R)"], R[i, "Quantile.0.025(R)"], R[i, "Median(R)"],
                R[i, "Quantile.0.975(R)"]))
  }
}
# Sliding weekly windows, the default prior (mean 5, s.d. 5).
show("sliding", estimate_R(local, method = "non_parametric_si",
                           config = make_config(list(si_distr = si))))
# Local and imported cases.
show("imported", estimate_R(data.frame(local = local, imported = imported),
                            method = "non_parametric_si",
                            config = make_config(list(si_distr = si))))
# Windows of one's own and a chosen prior (mean 2.6, s.d. 2).
show("spans", estimate_R(local, method = "non_parametric_si",
                         config = make_config(list(si_distr = si, t_start = c(2, 8, 5),
                                                   t_end = c(7, 20, 5), mean_prior = 2.6,
                                                   std_prior = 2))))
